// Message-buffer service calls. Note the word orders: snd_mbf takes the size before the
// message, rcv_mbf the buffer and the size word before the port.
#pragma once

#include "kernlib/types.h"

namespace kernlib {

ER cre_mbf(ID mbfid, void* pk_cmbf);
ER del_mbf(ID mbfid);
ER snd_mbf(ID mbfid, W msgsz, void* msg);
ER psnd_mbf(ID mbfid, W msgsz, void* msg);
ER tsnd_mbf(ID mbfid, W msgsz, void* msg, W tmout);
ER rcv_mbf(void* msg, W* p_msgsz, ID mbfid);
ER prcv_mbf(void* msg, W* p_msgsz, ID mbfid);
ER trcv_mbf(void* msg, W* p_msgsz, ID mbfid, W tmout);

}  // namespace kernlib
