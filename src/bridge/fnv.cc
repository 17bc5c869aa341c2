/*
 * Computes 32-bit FNV-1a over the bytes; unsigned multiplication wraps modulo 2^32.
 */
#include "bridge/fnv.h"

namespace velmdoc::bridge {

std::uint32_t Fnv1a32(std::string_view data) {
  std::uint32_t hash = 0x811c9dc5u;
  for (unsigned char c : data) {
    hash ^= c;
    hash *= 0x01000193u;
  }
  return hash;
}

}  // namespace velmdoc::bridge
