// The options the client's commands share: address family, retries, output.
#pragma once

#include <reflector/reflector.hpp>

#include "tools/common/command_line.h"
#include "tools/common/endpoint_argument.h"
#include "tools/common/whole_milliseconds.h"

namespace reflector::tools {

struct client_options {
  address_family family = address_family::any;
  unsigned tries = 3;
  double timeout_seconds = 0.5;
  bool json = false;

  // The first wait is --timeout, and each after it twice the one before.
  client::options retry() const {
    client::options retry;
    retry.attempts = tries;
    retry.first_wait = whole_milliseconds(timeout_seconds);
    return retry;
  }
};

// -4, -6 and --json, plus --tries and --timeout when with_retries, read
// into options.
void add_client_options(command_line& line, client_options& options, bool with_retries);

}  // namespace reflector::tools
