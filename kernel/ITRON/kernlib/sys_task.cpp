/*
 * Turns task calls into kernel_call invocations, one service apiece. vcre_tsk is the exception: it
 * builds on cre_tsk to find an id, and keeps no record between calls, so the kernel alone decides
 * which ids are taken.
 */
#include "kernlib/sys_task.h"

#include "kernlib/service_calls.h"

namespace kernlib {

ER cre_tsk(ID tskid, void* pk_ctsk) { return kernel_call<fn::cre_tsk>(tskid, pk_ctsk); }
ER del_tsk(ID tskid) { return kernel_call<fn::del_tsk>(tskid); }
ER sta_tsk(ID tskid, W stacd) { return kernel_call<fn::sta_tsk>(tskid, stacd); }
ER ext_tsk() { return kernel_call<fn::ext_tsk>(); }
ER exd_tsk() { return kernel_call<fn::exd_tsk>(); }
ER ter_tsk(ID tskid) { return kernel_call<fn::ter_tsk>(tskid); }
ER dis_dsp() { return kernel_call<fn::dis_dsp>(); }
ER ena_dsp() { return kernel_call<fn::ena_dsp>(); }
ER chg_pri(ID tskid, W tskpri) { return kernel_call<fn::chg_pri>(tskid, tskpri); }
ER rot_rdq(W tskpri) { return kernel_call<fn::rot_rdq>(tskpri); }
ER rel_wai(ID tskid) { return kernel_call<fn::rel_wai>(tskid); }
ER get_tid(ID* p_tskid) { return kernel_call<fn::get_tid>(p_tskid); }
ER ref_tsk(void* pk_rtsk, ID tskid) { return kernel_call<fn::ref_tsk>(pk_rtsk, tskid); }
ER sus_tsk(ID tskid) { return kernel_call<fn::sus_tsk>(tskid); }
ER rsm_tsk(ID tskid) { return kernel_call<fn::rsm_tsk>(tskid); }
ER frsm_tsk(ID tskid) { return kernel_call<fn::frsm_tsk>(tskid); }
ER slp_tsk() { return kernel_call<fn::slp_tsk>(); }
ER wup_tsk(ID tskid) { return kernel_call<fn::wup_tsk>(tskid); }
ER can_wup(W* p_wupcnt, ID tskid) { return kernel_call<fn::can_wup>(p_wupcnt, tskid); }

ER vcre_tsk(void* pk_ctsk, ID* id_out) {
    // Each search starts again at 21; if 21 and 22 are refused and 23 is accepted, *id_out becomes
    // 23 after three calls.
    for (ID id = VCRE_TSK_FIRST_ID; id <= VCRE_TSK_LAST_ID; ++id) {
        // The error code is not looked at, so a pk_ctsk refused under every id costs 108 calls and
        // also ends as E_NOMEM.
        if (cre_tsk(id, pk_ctsk) == E_OK) {
            *id_out = id;
            return E_OK;
        }
    }
    return E_NOMEM;
}

}  // namespace kernlib
