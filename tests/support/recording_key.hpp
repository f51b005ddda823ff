// A recording key for tests: the process's record cipher, set once with a
// key store in a temporary data directory (kept in files, never in a
// desktop keyring).
#pragma once

namespace zelt::testing {

// Sets the recordings' cipher and prepares its key; later calls do nothing.
void ensure_recording_key();

}  // namespace zelt::testing
