// The service double with its media server (tests/doubles/call_double.py),
// started for a whole call on loopback: it serves a certificate for the
// signalling host issued by the given test authority.
#pragma once

#include "support/double_process.hpp"
#include "support/test_pki.hpp"
#include "zelt/call/call.hpp"
#include "zelt/call/services.hpp"

#include <filesystem>
#include <memory>

namespace zelt::testing {

// The signalling host that the double's certificate names; the program
// reaches it on loopback.
inline constexpr const char* kCallDoubleHost = "zelt-stand.kimur.ru";

// Starts the double with its files in `dir` (created); its first line holds
// the port.
std::unique_ptr<DoubleProcess> start_call_double(const std::filesystem::path& dir, const TestCa& ca);

// The services of a real call against the double on this port: its
// preconnect, the signalling WebSocket, the media plane on the installed
// media engine, the video stage's registry, a session-id store of its own
// and no back-off wait.
call::Services call_double_services(int port);

// Leaves the call and waits until it has left (at most 10 s).
void leave_and_wait(call::Call& call);

// Stands in for the native video stage and camera list of a program without
// windows: every picture handed to the stage (lent, or converted to NV12)
// calls `picture`; there are no cameras.
void install_headless_stage(void (*picture)());

}  // namespace zelt::testing
