// The verifier hooks drivers call, in the Windows build: there the system's own Driver
// Verifier checks remove locks, and these hooks do nothing. (The host-side checks of the
// Linux build are in platform/wdm/verifier.h.)
#pragma once

namespace wdmverifier {

inline void RemoveLockInitialized(const void* /*lock*/, const void* /*removedEvent*/) {}
inline void RemoveLockAcquired(const void* /*lock*/, const void* /*tag*/) {}
inline void RemoveLockReleased(const void* /*lock*/, const void* /*tag*/) {}
inline void RemoveLockReleasedOwnHold(const void* /*lock*/) {}

}  // namespace wdmverifier
