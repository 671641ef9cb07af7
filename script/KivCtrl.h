#pragma once
// The kiv_ctrl command: the scripts' one way to drive the session.

#include <tcl.h>

// The command's procedure; the client data is the MBoneSession it drives.
int kiv_ctrl_command(ClientData data, Tcl_Interp* interp, int argc, const char* argv[]);
