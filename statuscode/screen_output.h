// The boot-time outputs of StatusCodeRt that wait for other drivers' protocols: the checkpoint
// code in the screen corner (console control and the post manager) and the data hub.
#pragma once

#include "statuscode/status_code_rt.h"

namespace statuscode {

// `ScreenOutputInit`: the drawing event and the wait for `EfiConsoleControl`.
void ScreenOutputInit(StatusCodeRt &s);
// `DataHubOutputInit`: the wait for `EfiDataHub`.
void DataHubOutputInit(StatusCodeRt &s);

// Closes whatever events the output still holds.
void ScreenOutputShutdown(StatusCodeRt &s);
void DataHubOutputShutdown(StatusCodeRt &s);

}  // namespace statuscode
