/*
 * Copies normalize_into's result, which may view the local scratch, into an owned string.
 */
#include "snapshot/credential.hpp"

namespace gate {

std::string normalize_credential(std::string_view text) {
  std::string scratch;
  return std::string(snapshot_detail::normalize_into(text, scratch));
}

}  // namespace gate
