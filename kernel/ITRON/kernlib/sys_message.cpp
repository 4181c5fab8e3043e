/*
 * Forwards message-buffer calls to kernel_call, whose template argument selects the service, so
 * the kernel does the queueing and waiting and nothing is kept here between calls.
 */
#include "kernlib/sys_message.h"

#include "kernlib/service_calls.h"

namespace kernlib {

ER cre_mbf(ID mbfid, void* pk_cmbf) { return kernel_call<fn::cre_mbf>(mbfid, pk_cmbf); }
ER del_mbf(ID mbfid) { return kernel_call<fn::del_mbf>(mbfid); }
ER snd_mbf(ID mbfid, W msgsz, void* msg) { return kernel_call<fn::snd_mbf>(mbfid, msgsz, msg); }
ER psnd_mbf(ID mbfid, W msgsz, void* msg) { return kernel_call<fn::psnd_mbf>(mbfid, msgsz, msg); }
ER tsnd_mbf(ID mbfid, W msgsz, void* msg, W tmout) {
    return kernel_call<fn::tsnd_mbf>(mbfid, msgsz, msg, tmout);
}
// get_req reads *p_msgsz only after E_OK and reports 0 for any other result.
ER rcv_mbf(void* msg, W* p_msgsz, ID mbfid) {
    return kernel_call<fn::rcv_mbf>(msg, p_msgsz, mbfid);
}
ER prcv_mbf(void* msg, W* p_msgsz, ID mbfid) {
    return kernel_call<fn::prcv_mbf>(msg, p_msgsz, mbfid);
}
ER trcv_mbf(void* msg, W* p_msgsz, ID mbfid, W tmout) {
    return kernel_call<fn::trcv_mbf>(msg, p_msgsz, mbfid, tmout);
}

}  // namespace kernlib
