#pragma once

#include <memory>

// A couple of threads, shared by the whole process, that lend a hand to event-loop threads
// with bulk CPU work (sealing and opening a batch of large Noise messages). The thread that
// offers a job always takes part in it itself and never waits for a helper to start, so a
// busy or slow helper costs nothing but the offer.
namespace zelk::p2p::detail {

class HelpJob {
 public:
  virtual ~HelpJob() = default;
  // Runs on a helper thread: does what is left of the job to take, then returns.
  virtual void help() = 0;
};

// Hands the job to a helper that is free; false when none is (the caller then does all of it).
// The helper threads start on the first offer and live as long as the process.
bool offer_help(std::shared_ptr<HelpJob> job);

}  // namespace zelk::p2p::detail
