// Firmware bugs that a real board would turn into undefined behaviour (boot services after
// ExitBootServices, a TPL lowered by RaiseTPL) stop the host at once with a message that names
// the bug, so the test that provoked it points at the culprit.
#pragma once

namespace host {

[[noreturn]] void HostFatal(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace host
