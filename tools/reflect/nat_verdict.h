// What the observations of 'reflect nat' say about the NAT. Kept apart from
// the network so that the reasoning can be checked on its own.
#pragma once

#include <string>

#include "protocol/endpoint_encoding.h"

namespace reflector::tools {

struct nat_observations {
  // The mapping probe's socket as this host sees it, on the route to A and
  // on the route to B: the system may pick a different local address for each.
  wire_endpoint local;
  wire_endpoint local_towards_b;
  wire_endpoint mapped_by_a;  // that socket as server A saw it
  wire_endpoint mapped_by_b;  // that socket as server B saw it
  // Whether FORWARD_REPLYs from B and, as the control, from A reached a
  // socket that only A had been sent to.
  bool forward_from_b_arrived = false;
  bool control_from_a_arrived = false;
};

// Which servers saw something other than this host's own endpoint.
enum class translation_seen { none, both, only_by_a, only_by_b };
enum class mapping_behaviour { endpoint_independent, endpoint_dependent, inconclusive };
// Why two mappings cannot be compared, when they cannot.
enum class mapping_doubt { none, different_local_addresses, translated_on_one_route };
enum class filtering_behaviour { endpoint_independent, endpoint_dependent, inconclusive };

struct nat_verdict {
  translation_seen translation = translation_seen::none;
  mapping_behaviour mapping = mapping_behaviour::endpoint_independent;
  mapping_doubt doubt = mapping_doubt::none;  // set when mapping is inconclusive
  filtering_behaviour filtering = filtering_behaviour::inconclusive;

  bool translated() const { return translation != translation_seen::none; }
};

nat_verdict classify(const nat_observations& seen);

std::string describe(translation_seen translation);
std::string describe(mapping_behaviour mapping);
std::string describe(mapping_doubt doubt);
std::string describe(filtering_behaviour filtering);

}  // namespace reflector::tools
