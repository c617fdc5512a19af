// The Amazon RDS driver (hidden, "awsrds"): registers the available database instances and
// clusters of supported engines that the host's AWS credentials can list, each as a child host
// of the OS host with the metrics agent of its engine.
#pragma once

#include <functional>
#include <string>

#include "core/provider.h"

namespace orv::discover::drivers::rds {

// Registers the driver (first call only).
void Register();

// Where AWS credentials would come from, in one line for failure messages: which variables are
// set and which credentials file would be read. It names variables and paths, never a key. When
// nothing else points at a credentials file but /root/.aws/credentials exists, the AWS client is
// told to read that file.
std::string ExamineEnvVars();

// Whether a file exists (replaceable in tests).
extern core::Var<std::function<bool(const std::string&)>> fileExists;

}  // namespace orv::discover::drivers::rds
