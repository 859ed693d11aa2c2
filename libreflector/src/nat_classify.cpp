// What two reflectors' observations say about the NAT before this host. Kept
// apart from the network so that the reasoning can be checked on its own.
#include "endpoint_conversion.h"
#include "last_error.h"

using namespace reflector::library;

namespace {

reflector_translation classify_translation(const reflector_nat_report& seen) {
  const bool by_a = !same_endpoint(seen.mapped_by_a, seen.local);
  const bool by_b = !same_endpoint(seen.mapped_by_b, seen.local_towards_b);
  if (by_a && by_b) return REFLECTOR_TRANSLATION_BOTH;
  if (by_a) return REFLECTOR_TRANSLATION_ONLY_TO_A;
  if (by_b) return REFLECTOR_TRANSLATION_ONLY_TO_B;
  return REFLECTOR_TRANSLATION_NONE;
}

// Two mappings say something about one NAT only when the datagrams left
// from one local endpoint and both crossed it; otherwise a difference may
// be the system's choice of source address, or one route's NAT alone.
reflector_mapping_doubt doubt_about_mapping(const reflector_nat_report& seen,
                                            reflector_translation translation) {
  if (std::memcmp(seen.local.address, seen.local_towards_b.address, sizeof seen.local.address) != 0) {
    return REFLECTOR_DOUBT_DIFFERENT_LOCAL_ADDRESSES;
  }
  if (translation == REFLECTOR_TRANSLATION_ONLY_TO_A || translation == REFLECTOR_TRANSLATION_ONLY_TO_B) {
    return REFLECTOR_DOUBT_TRANSLATED_ON_ONE_ROUTE;
  }
  return REFLECTOR_DOUBT_NONE;
}

reflector_behaviour classify_mapping(const reflector_nat_report& seen, reflector_mapping_doubt doubt) {
  if (doubt != REFLECTOR_DOUBT_NONE) return REFLECTOR_INCONCLUSIVE;
  return same_endpoint(seen.mapped_by_a, seen.mapped_by_b) ? REFLECTOR_ENDPOINT_INDEPENDENT
                                                           : REFLECTOR_ENDPOINT_DEPENDENT;
}

// Without a working control there is no telling a filter from a lost or
// refused forward, so nothing is concluded.
reflector_behaviour classify_filtering(const reflector_nat_report& seen) {
  if (!seen.control_from_a_arrived) return REFLECTOR_INCONCLUSIVE;
  return seen.forward_from_b_arrived ? REFLECTOR_ENDPOINT_INDEPENDENT : REFLECTOR_ENDPOINT_DEPENDENT;
}

}  // namespace

extern "C" int reflector_nat_classify(reflector_nat_report* report) {
  clear_error();
  if (report == nullptr || report->size < sizeof(reflector_nat_report)) {
    return fail(REFLECTOR_ERROR_ARGUMENT, "report is null or its size is not sizeof(reflector_nat_report)");
  }
  const reflector_translation translation = classify_translation(*report);
  const reflector_mapping_doubt doubt = doubt_about_mapping(*report, translation);
  report->translation = static_cast<std::uint8_t>(translation);
  report->mapping_doubt = static_cast<std::uint8_t>(doubt);
  report->mapping = static_cast<std::uint8_t>(classify_mapping(*report, doubt));
  report->filtering = static_cast<std::uint8_t>(classify_filtering(*report));
  return REFLECTOR_OK;
}

extern "C" const char* reflector_translation_text(int translation) {
  switch (translation) {
    case REFLECTOR_TRANSLATION_BOTH: return "yes";
    case REFLECTOR_TRANSLATION_ONLY_TO_A: return "only on the route to A";
    case REFLECTOR_TRANSLATION_ONLY_TO_B: return "only on the route to B";
    default: return "none";
  }
}

extern "C" const char* reflector_behaviour_text(int behaviour) {
  switch (behaviour) {
    case REFLECTOR_ENDPOINT_INDEPENDENT: return "endpoint-independent";
    case REFLECTOR_ENDPOINT_DEPENDENT: return "endpoint-dependent";
    default: return "inconclusive";
  }
}

extern "C" const char* reflector_mapping_doubt_text(int doubt) {
  switch (doubt) {
    case REFLECTOR_DOUBT_DIFFERENT_LOCAL_ADDRESSES:
      return "the two servers were reached from different local addresses";
    case REFLECTOR_DOUBT_TRANSLATED_ON_ONE_ROUTE:
      return "only one server saw a translated endpoint, so no one NAT stands before both";
    default: return "";
  }
}
