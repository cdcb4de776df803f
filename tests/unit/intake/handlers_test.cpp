/*
 * Tests how jobs listed by the cloud or announced in MQTT messages are decoded, filtered and
 * handed to a JobManager, with a development cloud answering the HTTP requests. The fixture's
 * manager runs a job by recording its ID and then blocking until the test ends, so a submitted job
 * stays active and a repeated submission can be tested. Results are read from the captured log,
 * the recorded IDs and the requests the cloud has seen. Workers run on their own threads, so tests
 * poll for their effects and filter out their log lines.
 */
#include "intake/handlers.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "cloud/devcloud_fixture.h"

namespace velto {
namespace {

using testing::DevCloud;
using testing::LogCapture;

// Records which jobs reached the manager's runner; the reporter accepts all.
class Recorder : public cloud::StatusReporter {
 public:
  Error started(const Context&, std::string_view) override { return {}; }
  Error heartbeat(const Context&, std::string_view) override { return {}; }
  Error completed(const Context&, std::string_view) override { return {}; }
  Error failed(const Context&, std::string_view, std::string_view) override { return {}; }
};

class IntakeTest : public ::testing::Test {
 protected:
  // The cloud is one instance shared by the tests, so what an earlier test configured is cleared
  // first.
  void SetUp() override {
    DevCloud::instance().reset();
    client_ = std::make_unique<cloud::ApiClient>(cloud::ApiClientOptions{DevCloud::instance().httpOrigin()});
  }
  void setJobs(const nlohmann::json& jobs) { DevCloud::instance().setConfig({{"jobs", jobs}}); }
  static nlohmann::json job(const std::string& id, const std::string& status) {
    return {{"id", id}, {"command", R"({"type":"EXTRACT","payload":{"subType":"SQL"}})"}, {"status", status}};
  }
  // A manager whose jobs block until the test ends, so they stay active.
  std::shared_ptr<JobManager> manager(int workers = MaxConcurrentJobs) {
    // Built on the first call; workers has no effect on later ones, so a test that needs one
    // worker must ask for it first.
    if (!manager_) {
      JobManagerOptions o;
      o.maxWorkers = workers;
      manager_ = std::make_shared<JobManager>(
          Context(), reporter_,
          [runs = runs_](const Context&, const JobOpts& opts) {
            {
              // The lock ends before the wait below; held across it, it would block ran() and the
              // other workers for as long as this job runs.
              std::lock_guard lock(runs->mu);
              runs->ran.insert(opts.Job.ID);
            }
            runs->release.ctx.wait();
            return Error();
          },
          o);
    }
    return manager_;
  }
  // Returns a copy made under the lock, since workers may insert at any moment.
  std::set<std::string> ran() {
    std::lock_guard lock(runs_->mu);
    return runs_->ran;
  }
  void TearDown() override {
    // The jobs return only once release is cancelled, so this comes before Shutdown, which would
    // otherwise meet jobs that cannot finish.
    runs_->release.cancel();
    if (manager_) manager_->Shutdown();
  }
  size_t jobPolls() { return DevCloud::instance().requests("?method=GET&path=/jobs").size(); }

  std::shared_ptr<const Config> cfg =
      std::make_shared<const Config>(Config{DevCloud::Token, "mysql", "u:p@tcp(h:1)/d", "", false, false});
  std::unique_ptr<cloud::ApiClient> client_;
  Recorder reporter_;
  // What the jobs touch, owned with them.
  struct Runs {
    std::mutex mu;
    std::set<std::string> ran;
    CancelableContext release = withCancel(Context());
  };
  std::shared_ptr<Runs> runs_ = std::make_shared<Runs>();
  // Declared last and so destroyed first, while the reporter it was given still exists.
  std::shared_ptr<JobManager> manager_;
};

// The lines logged on the intake's own thread: the job manager's workers
// log from theirs at any moment.
std::vector<std::string> intakeLines(const LogCapture& logs) {
  std::vector<std::string> out;
  for (auto& l : logs.lines()) {
    // rfind with position 0 tests for a prefix. Worker lines with a new prefix would have to be
    // added here, or they could turn up between the intake's lines and upset comparisons by
    // position.
    if (l.rfind("Worker ", 0) != 0 && l.rfind("Processing job: ", 0) != 0) out.push_back(l);
  }
  return out;
}

// Up to 2000 sleeps of 5ms, about 10s, then one last try whose result is returned. The predicate
// runs while the workers go on, so it must read their data under a lock, as ran() does.
template <typename Pred>
bool eventually(Pred p) {
  for (int i = 0; i < 2000 && !p(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return p();
}

TEST_F(IntakeTest, GetJobsDecodesTheList) {
  setJobs(nlohmann::json::array({job("a", "PENDING"), job("b", "RUNNING")}));
  auto jobs = getJobs(Context(), DevCloud::Token, *client_);
  ASSERT_TRUE(jobs.ok()) << jobs.error().message();
  ASSERT_EQ(jobs->size(), 2u);
  EXPECT_EQ((*jobs)[1].ID, "b");
  EXPECT_EQ((*jobs)[1].Status, "RUNNING");

  for (const nlohmann::json& empty : {nlohmann::json::array(), nlohmann::json(nullptr)}) {
    setJobs(empty);
    auto none = getJobs(Context(), DevCloud::Token, *client_);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
  }
  // An id of the wrong type fails the call, with the error worded as Go's decoder words it.
  setJobs(nlohmann::json::array({{{"id", 7}}}));
  auto bad = getJobs(Context(), DevCloud::Token, *client_);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "json: cannot unmarshal number into Go struct field Job.id of type string");
}

TEST_F(IntakeTest, PollSubmitsOnlyPendingJobsThatAreNotActive) {
  LogCapture logs;
  // The match is exact: only p1 passes, r1 has another status and l1 is in lower case.
  setJobs(nlohmann::json::array({job("p1", "PENDING"), job("r1", "RUNNING"), job("l1", "pending")}));
  JobIntake intake(Context(), cfg, manager(), "new", "check", *client_);
  intake.checkPendingJobs();
  ASSERT_TRUE(eventually([&] { return ran().count("p1"); }));
  EXPECT_EQ(ran(), std::set<std::string>{"p1"});
  auto l = intakeLines(logs);
  EXPECT_EQ(l.front(), "Checking for pending jobs...");
  EXPECT_NE(std::find(l.begin(), l.end(), "Found 1 new pending jobs, submitted to job queue"), l.end());

  // p1 is active now: a second poll submits nothing and says nothing about it.
  LogCapture again;
  // The cloud still lists p1 as PENDING; its being active in the manager is what holds it back.
  intake.checkPendingJobs();
  for (const auto& line : again.lines()) EXPECT_EQ(line.find("Found"), std::string::npos) << line;

  // Fails just the next poll; the intake turns the error into a warning as its last line.
  DevCloud::instance().addFault({{"method", "GET"}, {"path", "/jobs"}, {"status", 500}, {"times", 1}});
  LogCapture failing;
  intake.checkPendingJobs();
  EXPECT_EQ(intakeLines(failing).back(),
            "Warning: Failed to fetch pending jobs: unexpected status code: 500, with error map[]");
}

TEST_F(IntakeTest, NewJobMessages) {
  JobIntake intake(Context(), cfg, manager(), "gw/jobs", "gw/check", *client_);
  struct Case {
    std::string payload;
    std::vector<std::string> want;  // lines after the four message lines
  };
  // Either side of the preview limit: 100 bytes are shown whole, 101 are cut to 100 with dots
  // added.
  const std::string c100(100, 'c');
  const std::string c101(101, 'd');
  const Case cases[] = {
      {"42",
       {"[MQTT] ERROR: Failed to unmarshal job payload: json: cannot unmarshal number into Go value of type lib.Job",
        "[MQTT] Invalid payload: 42"}},
      {R"({"id":"","command":")" + c100 + R"("})",
       {"[MQTT] Successfully parsed job from message", "[MQTT] Job ID: ", "[MQTT] Job Status: ",
        "[MQTT] Job Command preview: " + c100, "[MQTT] ERROR: Received job with empty ID, skipping",
        "[MQTT] Full payload: " + std::string(R"({"id":"","command":")") + c100 + "\"}"}},
      {R"({"id":"","command":")" + c101 + R"(","status":"X"})",
       {"[MQTT] Successfully parsed job from message", "[MQTT] Job ID: ", "[MQTT] Job Status: X",
        "[MQTT] Job Command preview: " + std::string(100, 'd') + "...",
        "[MQTT] ERROR: Received job with empty ID, skipping",
        "[MQTT] Full payload: " + std::string(R"({"id":"","command":")") + c101 + R"(","status":"X"})"}},
      // Any status is submitted; no command, no preview.
      {R"({"id":"m1","status":"DONE"})",
       {"[MQTT] Successfully parsed job from message", "[MQTT] Job ID: m1", "[MQTT] Job Status: DONE",
        "[MQTT] Submitting job m1 to JobManager for processing", "Job m1 queued for processing",
        "[MQTT] Job m1 successfully queued for processing"}},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    // Duplicate is true in each of these messages and m1 is queued all the same; below, m1 with
    // Duplicate false is skipped. The decision rests on the job ID being active, not on the MQTT
    // flag.
    intake.onNewJobMessage(MqttMessage{"gw/jobs", c.payload, 7, 1, false, true});
    auto l = intakeLines(logs);
    ASSERT_GE(l.size(), 4u);
    EXPECT_EQ(l[0], "[MQTT] New job message received on topic 'gw/jobs'");
    EXPECT_EQ(l[1], "[MQTT] Message ID: 7, QoS: 1, Retained: false, Duplicate: true");
    EXPECT_EQ(l[2], "[MQTT] Message payload (raw): " + c.payload);
    EXPECT_EQ(l[3], "[MQTT] Message size: " + std::to_string(c.payload.size()) + " bytes");
    EXPECT_EQ(std::vector<std::string>(l.begin() + 4, l.end()), c.want) << c.payload;
  }

  ASSERT_TRUE(eventually([&] { return manager()->IsJobActive("m1"); }));
  LogCapture dup;
  intake.onNewJobMessage(MqttMessage{"gw/jobs", R"({"id":"m1"})", 8, 1, false, false});
  EXPECT_EQ(intakeLines(dup).back(), "[MQTT] Job m1 is already being processed, skipping duplicate");
}

TEST_F(IntakeTest, JobWaitingInTheQueueIsNotSubmittedAgain) {
  // One worker, kept busy: q1 waits in the queue while the cloud still lists
  // it as pending.
  setJobs(nlohmann::json::array({job("busy", "PENDING"), job("q1", "PENDING")}));
  // The single worker takes busy, listed first, and stays blocked in it, so q1 can only wait in
  // the queue.
  JobIntake intake(Context(), cfg, manager(1), "gw/jobs", "gw/check", *client_);
  intake.checkPendingJobs();
  ASSERT_TRUE(eventually([&] { return manager()->IsJobActive("busy"); }));

  LogCapture logs;
  intake.checkPendingJobs();
  intake.onNewJobMessage(MqttMessage{"gw/jobs", R"({"id":"q1","status":"PENDING"})", 9, 1, false, false});
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find("Found"), std::string::npos) << line;
    EXPECT_EQ(line.find("queued for processing"), std::string::npos) << line;
  }
  EXPECT_EQ(intakeLines(logs).back(), "[MQTT] Job q1 is already being processed, skipping duplicate");
}

TEST_F(IntakeTest, JobMessagesOverOneMebibyteAreDroppedUnread) {
  JobIntake intake(Context(), cfg, manager(), "gw/jobs", "gw/check", *client_);
  // A job whose command pads the message to the given size.
  const auto message = [](const std::string& id, size_t size) {
    const std::string head = R"({"id":")" + id + R"(","command":")";
    const std::string tail = "\"}";
    // For big-1 the head has 25 bytes and the tail 2, so 1048549 fill bytes make exactly 1048576.
    // The size must not be below head and tail together, or the unsigned subtraction would wrap.
    return head + std::string(size - head.size() - tail.size(), 'q') + tail;
  };
  const std::string limit = message("big-1", 1024 * 1024);
  const std::string over = message("big-2", 1024 * 1024 + 1);

  {
    // At the limit: handled and logged as any other.
    LogCapture logs;
    intake.onNewJobMessage(MqttMessage{"gw/jobs", limit, 3, 1, false, false});
    const auto l = intakeLines(logs);
    ASSERT_GE(l.size(), 4u);
    EXPECT_EQ(l[2], "[MQTT] Message payload (raw): " + limit);
    EXPECT_EQ(l[3], "[MQTT] Message size: 1048576 bytes");
    EXPECT_EQ(l.back(), "[MQTT] Job big-1 successfully queued for processing");
    ASSERT_TRUE(eventually([&] { return ran().count("big-1") == 1; }));
  }
  {
    // One byte more: one line, nothing decoded or submitted.
    LogCapture logs;
    intake.onNewJobMessage(MqttMessage{"gw/jobs", over, 4, 1, false, false});
    // Compares the complete list: the usual four lines are missing too, so the payload is not
    // written to the log.
    EXPECT_EQ(intakeLines(logs),
              std::vector<std::string>{
                  "[MQTT] ERROR: Dropped job message on topic 'gw/jobs': 1048577 bytes, over the limit of 1048576 bytes"});
    EXPECT_FALSE(manager()->IsJobActive("big-2"));
  }
}

TEST_F(IntakeTest, CheckJobsMessagePollsWhateverThePayload) {
  JobIntake intake(Context(), cfg, manager(), "gw/jobs", "gw/check", *client_);
  // The poll happens inside the call, so the count can be compared right after it returns.
  const size_t before = jobPolls();
  LogCapture logs;
  intake.onCheckJobsMessage(MqttMessage{"gw/check", "\x01 not json", 1, 1, false, false});
  EXPECT_EQ(jobPolls(), before + 1);
  EXPECT_EQ(intakeLines(logs).front(), "Received check jobs message on topic gw/check");
}

TEST(CommandPreview, CutsBytesNotCharacters) {
  // Counted in characters this would be 100 and stay whole; by bytes it is 101, so the cut after
  // 100 keeps the first byte of the last character and drops the second.
  const std::string e99 = std::string(99, 'a') + "\xc3\xa9";  // 101 bytes, ends inside a character
  EXPECT_EQ(commandPreview(e99), std::string(99, 'a') + "\xc3...");
  EXPECT_EQ(commandPreview(""), "");
}

}  // namespace
}  // namespace velto
