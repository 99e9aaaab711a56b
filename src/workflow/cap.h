#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agent/capability.h"
#include "agent/delegate.h"
#include "core/result.h"
#include "workflow_types/workflow_def.h"

// A workflow definition served as a cap: each call runs the whole workflow and answers with
// the last node's text and the run's snapshot.
namespace zelk::workflow::cap {

class WorkflowCapability : public agent::capability::Capability {
 public:
  WorkflowCapability(protocol::CapabilityDescriptor descriptor,
                     workflow_types::spec::WorkflowDef def,
                     std::optional<std::filesystem::path> runs_dir,
                     std::shared_ptr<agent::delegate::Delegator> delegator);

  const protocol::CapabilityDescriptor& descriptor() const override { return descriptor_; }
  boost::asio::awaitable<agent::capability::ExecResult> execute(
      nlohmann::json input) const override;

 private:
  protocol::CapabilityDescriptor descriptor_;
  workflow_types::spec::WorkflowDef def_;
  std::optional<std::filesystem::path> runs_dir_;
  std::shared_ptr<agent::delegate::Delegator> delegator_;
};

// Builds the cap of a workflow definition; fails with the validation message ("workflow has
// a dependency cycle") when the definition does not validate.
Result<std::shared_ptr<const WorkflowCapability>> build(
    const std::string& cap_id, const workflow_types::spec::WorkflowDef& def,
    const std::optional<std::string>& short_description,
    std::optional<std::filesystem::path> runs_dir,
    std::shared_ptr<agent::delegate::Delegator> delegator);

}  // namespace zelk::workflow::cap
