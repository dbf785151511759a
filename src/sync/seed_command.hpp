#pragma once
// The command seed_from_disk around the seeding core: it stops a sync pass
// that holds the clone (through the cancel flag), owns sync.lock for the
// whole seeding, brings the shared state in line with what the core wrote,
// pushes the status to the UI and answers the SeedResult.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "state/app_state.hpp"
#include "platform/expected.hpp"
#include "sync/seeding.hpp"

namespace gate {

inline constexpr std::string_view kSeedBusyText =
    "Sinkronisasi sedang berjalan dan belum bisa dihentikan; coba lagi sebentar lagi.";

// How long the command waits for sync.lock after a first refused try.
struct SeedLockRetry {
  int retries = 30;
  std::chrono::milliseconds pause{500};
};

// Failures come back as message texts without their category. After the
// core has returned, sync-state.json is read back into the shared state on
// every path, so the shared state never holds an older copy than the file
// (the core may have saved the seeding before a later step failed); the
// status event follows a success only.
Expected<SeedResult> seed_from_disk(const AppState& app, const std::filesystem::path& path, bool activate,
                                    SeedLockRetry retry = {});

}  // namespace gate
