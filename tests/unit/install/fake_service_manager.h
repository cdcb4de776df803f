// An in-process service manager whose services the test scripts: each query
// reports the next state of the service's script, and the last one stays.
// Stop and start replace the script, and are refused where Windows refuses
// them. Every call is written down, in order.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "platform/service_manager.h"

namespace velto::testing {

namespace svc = platform::service;

class FakeServiceManager {
 public:
  struct Service {
    std::deque<std::uint32_t> states{svc::StateStopped};
    std::deque<std::uint32_t> afterStop{svc::StateStopped};
    std::deque<std::uint32_t> afterStart{svc::StateRunning};
    Error queryError;  // every query fails with it when set
    // A start answered with this error although the service goes on to
    // start (a manager that gave up waiting for a slow process).
    Error lateStartError;
  };

  std::map<std::string, Service> services;
  Error connectError;

  // For ServiceControlOptions::connect.
  svc::ConnectFunc connect() {
    return [this]() -> Result<std::unique_ptr<svc::ServiceManager>> {
      note("connect");
      if (connectError) return connectError;
      return std::unique_ptr<svc::ServiceManager>(std::make_unique<Manager>(this));
    };
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<Clock::time_point> queryTimes() const {
    std::lock_guard lock(mu_);
    return queryTimes_;
  }
  // When the last stop or start request was taken.
  Clock::time_point requestTime() const {
    std::lock_guard lock(mu_);
    return requestTime_;
  }

 private:
  class Handle final : public svc::ServiceHandle {
   public:
    Handle(FakeServiceManager* m, std::string name) : m_(m), name_(std::move(name)) {}
    ~Handle() override { m_->note("close service"); }

    Result<std::uint32_t> queryState() override {
      std::lock_guard lock(m_->mu_);
      m_->calls_.push_back("query");
      m_->queryTimes_.push_back(Clock::now());
      Service& s = m_->services.at(name_);
      if (s.queryError) return s.queryError;
      const std::uint32_t state = s.states.front();
      if (s.states.size() > 1) s.states.pop_front();
      return state;
    }

    Error stop() override {
      std::lock_guard lock(m_->mu_);
      m_->calls_.push_back("stop");
      m_->requestTime_ = Clock::now();
      Service& s = m_->services.at(name_);
      // Windows' answers: ERROR_SERVICE_NOT_ACTIVE, ERROR_SERVICE_CANNOT_ACCEPT_CTRL.
      if (s.states.front() == svc::StateStopped) return Error::make("The service has not been started.");
      if (s.states.front() == svc::StateStopPending) {
        return Error::make("The service cannot accept control messages at this time.");
      }
      s.states = s.afterStop;
      return {};
    }

    Error start() override {
      std::lock_guard lock(m_->mu_);
      m_->calls_.push_back("start");
      m_->requestTime_ = Clock::now();
      Service& s = m_->services.at(name_);
      // ERROR_SERVICE_ALREADY_RUNNING: Windows starts only a stopped service.
      if (s.states.front() != svc::StateStopped) return Error::make("An instance of the service is already running.");
      s.states = s.afterStart;
      return s.lateStartError;
    }

   private:
    FakeServiceManager* m_;
    std::string name_;
  };

  class Manager final : public svc::ServiceManager {
   public:
    explicit Manager(FakeServiceManager* m) : m_(m) {}
    ~Manager() override { m_->note("close manager"); }
    Result<std::unique_ptr<svc::ServiceHandle>> openService(const std::string& name) override {
      m_->note("open " + name);
      std::lock_guard lock(m_->mu_);
      if (!m_->services.count(name)) {
        return Error::make("The specified service does not exist as an installed service.", ErrorKind::NotFound);
      }
      return std::unique_ptr<svc::ServiceHandle>(std::make_unique<Handle>(m_, name));
    }

   private:
    FakeServiceManager* m_;
  };

  void note(std::string what) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(what));
  }

  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<Clock::time_point> queryTimes_;
  Clock::time_point requestTime_{};
};

}  // namespace velto::testing
