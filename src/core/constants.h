// The agent's fixed tunable values. They are constants, not settings: the
// components take their timings in options structs that default to these, so
// tests can run the same code in milliseconds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace velto {

// Job manager.
inline constexpr int MaxConcurrentJobs = 10;
inline constexpr std::size_t JobQueueCapacity = 100;
inline constexpr std::chrono::seconds HeartbeatInterval{15};
inline constexpr std::chrono::hours JobTimeout{1};
inline constexpr int MaxAPIRetries = 3;
// Pause before the second attempt of a final job report; doubled before each
// further one (1 s, 2 s).
inline constexpr std::chrono::seconds APIRetryBaseDelay{1};
// How often DrainQueue looks at the number of active jobs.
inline constexpr std::chrono::seconds DrainCheckInterval{1};
// How long a job whose context has ended may take to stop its work before it
// is reported failed anyway.
inline constexpr std::chrono::seconds JobEndGrace{30};

// Run loop.
inline constexpr std::chrono::seconds JobCheckInterval{60};
inline constexpr std::chrono::seconds MetricsInterval{30};
inline constexpr std::chrono::seconds ShutdownTimeout{30};
inline constexpr std::chrono::seconds ShutdownCheckInterval{1};

// MQTT client.
inline constexpr std::chrono::seconds MQTTMaxReconnectInterval{10};
inline constexpr std::chrono::seconds MQTTKeepAlive{1200};
inline constexpr std::chrono::seconds MQTTConnectTimeout{30};
// A larger job message is dropped unread: logged whole and parsed into a
// tree, one message could exhaust a 32-bit process and fill the log.
inline constexpr std::size_t MaxJobMessageSize = 1024 * 1024;

// Extraction and multipart upload.
inline constexpr std::size_t PipeBufferSize = 256 * 1024;
inline constexpr std::size_t PartSize = 8 * 1024 * 1024;
// A configured part size below this falls back to PartSize.
inline constexpr std::size_t MinPartSize = 5 * 1024 * 1024;
// Object storage takes at most this many parts for one object.
inline constexpr int MaxUploadParts = 10000;
// After every this many parts the part size grows by the first part size:
// 8 MiB for parts 1-1000, 16 MiB for 1001-2000, ... 80 MiB for 9001-10000,
// about 430 GiB in all, while an ordinary job keeps its one 8 MiB buffer.
inline constexpr int PartsPerSizeStep = 1000;
// Repeats of a failed part upload (three attempts in all).
inline constexpr int PartMaxRetries = 2;
// The wait before attempt n+1 of a part upload is n times this.
inline constexpr std::chrono::milliseconds PartRetryDelayStep{300};
inline constexpr std::chrono::seconds PartUploadTimeout{60};
// The abort of a failed upload is sent even when the job's context has ended,
// for at most this long.
inline constexpr std::chrono::seconds AbortUploadTimeout{30};

// The C heap (glibc): blocks from this size up are mapped and unmapped on
// their own, and free heap tops above it go back to the system.
inline constexpr int MallocMmapThreshold = 128 * 1024;
// At most this many malloc arenas, whatever the number of threads.
inline constexpr int MallocArenaMax = 2;

// Self-update.
inline constexpr std::chrono::seconds UpdateCheckTimeout{30};
// The job manager drain an update job waits for.
inline constexpr std::chrono::minutes UpdateDrainTimeout{5};
inline constexpr std::chrono::minutes updateTimeout{5};
inline constexpr std::chrono::seconds parentExitTimeout{10};
// How long the performer waits for the service to stop: longer than the
// agent's own stop (serviceStopWaitLimit) and as long as the unit's
// TimeoutStopSec, so that a stop reporting its jobs is not taken for a hang.
inline constexpr std::chrono::seconds updateServiceStopTimeout{90};
// A clock reading this far ahead of now is a clock that was set back since
// (or was wrong then): such an instant is not recent.
inline constexpr std::chrono::minutes clockSkewTolerance{1};
inline constexpr std::chrono::milliseconds parentExitCheckInterval{500};
inline constexpr int maxDownloadRetries = 3;
inline constexpr std::chrono::seconds downloadRetryDelay{5};
// Replacing a locked file: attempts in all and the pause before each repeat.
inline constexpr int replaceAttempts = 5;
inline constexpr std::chrono::seconds replaceRetryDelay{2};

// Service control.
inline constexpr std::chrono::seconds serviceStopTimeout{30};
inline constexpr std::chrono::seconds serviceStartTimeout{30};
inline constexpr std::chrono::seconds serviceHealthTimeout{30};
inline constexpr std::chrono::seconds serviceStatePollInterval{1};
inline constexpr std::chrono::seconds serviceHealthPollInterval{2};

// Service handler, on a stop request. The handler waits for the run loop's
// shutdown: its 30 s wait for active jobs (ShutdownTimeout), then the job
// manager's, which waits for final reports still being sent (one more
// connect limit's worth). A run loop stuck beyond that does not keep the
// service in stop pending for ever.
inline constexpr std::chrono::seconds serviceStopWaitLimit{60};
static_assert(updateServiceStopTimeout > serviceStopWaitLimit, "the performer must outwait the agent's own stop");
// The manager's uninstall, and its install replacing or restarting a
// registration, wait for a stop as long as the performer does.
inline constexpr std::chrono::seconds managerServiceStopTimeout = updateServiceStopTimeout;
// How often stop pending is reported again, with the next check point.
inline constexpr std::chrono::seconds serviceStopCheckInterval{1};
// The wait hint of those reports (systemd: EXTEND_TIMEOUT_USEC): the next
// one is due well within it, also on a busy machine.
inline constexpr std::chrono::seconds serviceStopWaitHint{10};

// Crash-loop protection.
inline constexpr int CrashLoopThreshold = 3;
inline constexpr std::chrono::minutes CrashLoopWindow{5};

}  // namespace velto
