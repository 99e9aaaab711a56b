#pragma once

#include <memory>

// A couple of threads, shared by the whole process, that lend a hand to event-loop threads
// with bulk CPU work (sealing and opening a batch of large Noise messages). The thread that
// offers a job does any part of it that no helper has started when it needs it, so a busy
// or slow helper costs little more than the offer.
namespace zelk::p2p::detail {

class HelpJob {
 public:
  virtual ~HelpJob() = default;
  // Runs on a helper thread: does what is left of the job to take, then returns.
  virtual void help() = 0;
};

// Hands the job to the helpers: one that is free takes it at once, one busy with another job
// when it is done with that. False when every helper already has a job waiting (the caller
// then does all of it). The helper threads start on the first offer and live as long as the
// process.
bool offer_help(std::shared_ptr<HelpJob> job);

}  // namespace zelk::p2p::detail
