// The uninstall sequence: protection off, the scheduled jobs stopped, and the
// product's files removed.
#pragma once

#include <chrono>

#include "engine/engine.h"
#include "platform/error.h"
#include "platform/profile.h"

namespace tarvo {

// Each service command gets this long before it is killed: a hung service
// manager would otherwise hold the lock, and every later run would wait.
inline constexpr std::chrono::seconds kServiceCommandDeadline{30};

// The sequence with the items of `profile`, in this order, run while the
// caller holds the engine's lock; the first error ends it and nothing done
// before is undone. Every service command runs under its own `deadline`,
// its outcome ignored. With a per-user agent to stop, the run first leaves
// its caller's process group for a session of its own (setsid), since the
// agent's bootout ends the agent's group.
//  1. switchProtection(engine, false); any error, a failed flush included.
//  2. each of profile.serviceStops.
//  3. when the console device's owner (stat, following links) is not root,
//     agentStopProgram "bootout" <agentTargetFormat with %d as that uid>.
//     Skipped when there is no console device or its status cannot be read.
//  4. each of profile.serviceFiles deleted as one path; missing is fine.
//  5. each of profile.serviceReloads.
//  6. profile.appBundle, then profile.supportDir, deleted as whole trees;
//     missing is fine.
Status runUninstall(const Engine& engine, const Profile& profile,
                    std::chrono::nanoseconds deadline = kServiceCommandDeadline);

}  // namespace tarvo
