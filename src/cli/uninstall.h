// The uninstall sequence: protection off, the scheduled jobs stopped, and the
// product's files removed.
#pragma once

#include "engine/engine.h"
#include "platform/error.h"
#include "platform/profile.h"

namespace tarvo {

// Runs the sequence with the items of this platform's profile. The caller
// holds the engine's lock.
Status runUninstall(const Engine& engine);

// The sequence with the items of `profile`, in this order; the first error
// ends it and nothing done before is undone:
//  1. switchProtection(engine, false); any error, a failed flush included.
//  2. each of profile.serviceStops, run without a deadline; outcome ignored.
//  3. when the console device's owner (stat, following links) is not root,
//     agentStopProgram "bootout" <agentTargetFormat with %d as that uid>;
//     outcome ignored. Skipped when there is no console device or its status
//     cannot be read.
//  4. each of profile.serviceFiles deleted as one path; missing is fine.
//  5. profile.appBundle, then profile.supportDir, deleted as whole trees;
//     missing is fine.
Status runUninstall(const Engine& engine, const Profile& profile);

// agentTargetFormat with every "%d" replaced by `uid` in decimal.
std::string agentTarget(const std::string& format, unsigned uid);

}  // namespace tarvo
