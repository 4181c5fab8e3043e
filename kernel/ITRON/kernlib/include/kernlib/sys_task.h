// Task service calls. Each stub passes its parameters as words in the order given and
// returns the kernel's result unchanged.
#pragma once

#include "kernlib/types.h"

namespace kernlib {

ER cre_tsk(ID tskid, void* pk_ctsk);
ER del_tsk(ID tskid);
ER sta_tsk(ID tskid, W stacd);
ER ext_tsk();
ER exd_tsk();
ER ter_tsk(ID tskid);
ER dis_dsp();
ER ena_dsp();
ER chg_pri(ID tskid, W tskpri);
ER rot_rdq(W tskpri);
ER rel_wai(ID tskid);
ER get_tid(ID* p_tskid);
ER ref_tsk(void* pk_rtsk, ID tskid);
ER sus_tsk(ID tskid);
ER rsm_tsk(ID tskid);
ER frsm_tsk(ID tskid);
ER slp_tsk();
ER wup_tsk(ID tskid);
ER can_wup(W* p_wupcnt, ID tskid);

// Task ids that vcre_tsk offers, in order.
constexpr ID VCRE_TSK_FIRST_ID = 21;
constexpr ID VCRE_TSK_LAST_ID = 128;

// Creates a task under the first id from 21 to 128 that the kernel accepts and stores
// that id in *id_out; E_NOMEM, with *id_out untouched, when every id is refused.
ER vcre_tsk(void* pk_ctsk, ID* id_out);

}  // namespace kernlib
