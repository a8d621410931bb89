#pragma once
// Weak stand-ins for the deployment store, so that the link's tests link
// before the store's own unit is in the tree; the real definitions win
// wherever they are linked.

#include <memory>
#include <mutex>

#include "platform/Deployment.h"

namespace kelv {
namespace deployment_stub {
inline std::mutex mu;
inline std::shared_ptr<const DeploymentSettings> current;
}  // namespace deployment_stub

__attribute__((weak)) std::shared_ptr<const DeploymentSettings> CurrentDeployment() {
  std::lock_guard<std::mutex> lock(deployment_stub::mu);
  return deployment_stub::current;
}

__attribute__((weak)) void SetDeployment(std::shared_ptr<const DeploymentSettings> settings) {
  std::lock_guard<std::mutex> lock(deployment_stub::mu);
  deployment_stub::current = std::move(settings);
}

}  // namespace kelv
