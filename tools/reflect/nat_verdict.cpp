/*
 * Turns the observations of the NAT test into a verdict without touching the network. classify
 * runs the steps in a fixed order: translation first, because doubt_about_mapping needs it; then
 * doubt, because classify_mapping needs that; and filtering, which depends on neither. The
 * describe overloads give each enum value its report text, and each returns a fallback after its
 * switch for a value outside the named ones.
 */
#include "tools/reflect/nat_verdict.h"

namespace reflector::tools {
namespace {

translation_seen classify_translation(const nat_observations& seen) {
  const bool by_a = seen.mapped_by_a != seen.local;
  // B is judged against local_towards_b, since the system may have sent to B from another local
  // address.
  const bool by_b = seen.mapped_by_b != seen.local_towards_b;
  if (by_a && by_b) return translation_seen::both;
  if (by_a) return translation_seen::only_by_a;
  if (by_b) return translation_seen::only_by_b;
  return translation_seen::none;
}

// Two mappings say something about one NAT only when the datagrams left
// from one local endpoint and both crossed it; otherwise a difference may
// be the system's choice of source address, or one route's NAT alone.
mapping_doubt doubt_about_mapping(const nat_observations& seen, translation_seen translation) {
  // This check comes first, so when the local addresses differ and only one route translated, the
  // reported doubt is the different local addresses. Only addresses are compared here, not ports.
  if (seen.local.address != seen.local_towards_b.address) {
    return mapping_doubt::different_local_addresses;
  }
  if (translation == translation_seen::only_by_a || translation == translation_seen::only_by_b) {
    return mapping_doubt::translated_on_one_route;
  }
  return mapping_doubt::none;
}

mapping_behaviour classify_mapping(const nat_observations& seen, mapping_doubt doubt) {
  // Any doubt makes the mapping inconclusive, whatever the two mapped endpoints are.
  if (doubt != mapping_doubt::none) return mapping_behaviour::inconclusive;
  return seen.mapped_by_a == seen.mapped_by_b ? mapping_behaviour::endpoint_independent
                                              : mapping_behaviour::endpoint_dependent;
}

// Without a working control there is no telling a filter from a lost or
// refused forward, so nothing is concluded.
filtering_behaviour classify_filtering(const nat_observations& seen) {
  // Whether B's forward arrived matters only after the control arrived. With B's forward arrived
  // and the control lost, for example, the verdict is inconclusive.
  if (!seen.control_from_a_arrived) return filtering_behaviour::inconclusive;
  return seen.forward_from_b_arrived ? filtering_behaviour::endpoint_independent
                                     : filtering_behaviour::endpoint_dependent;
}

}  // namespace

nat_verdict classify(const nat_observations& seen) {
  nat_verdict verdict;
  verdict.translation = classify_translation(seen);
  verdict.doubt = doubt_about_mapping(seen, verdict.translation);
  verdict.mapping = classify_mapping(seen, verdict.doubt);
  verdict.filtering = classify_filtering(seen);
  return verdict;
}

std::string describe(translation_seen translation) {
  switch (translation) {
    case translation_seen::none: return "none";
    case translation_seen::both: return "yes";
    case translation_seen::only_by_a: return "only on the route to A";
    case translation_seen::only_by_b: return "only on the route to B";
  }
  return "none";
}

std::string describe(mapping_behaviour mapping) {
  switch (mapping) {
    case mapping_behaviour::endpoint_independent: return "endpoint-independent";
    case mapping_behaviour::endpoint_dependent: return "endpoint-dependent";
    case mapping_behaviour::inconclusive: return "inconclusive";
  }
  return "inconclusive";
}

std::string describe(mapping_doubt doubt) {
  switch (doubt) {
    // An empty text means no doubt, and callers that print a doubt are expected to check for none
    // first.
    case mapping_doubt::none: return "";
    case mapping_doubt::different_local_addresses:
      return "the two servers were reached from different local addresses";
    case mapping_doubt::translated_on_one_route:
      return "only one server saw a translated endpoint, so no one NAT stands before both";
  }
  return "";
}

std::string describe(filtering_behaviour filtering) {
  switch (filtering) {
    case filtering_behaviour::endpoint_independent: return "endpoint-independent";
    case filtering_behaviour::endpoint_dependent: return "endpoint-dependent";
    case filtering_behaviour::inconclusive: return "inconclusive";
  }
  return "inconclusive";
}

}  // namespace reflector::tools
