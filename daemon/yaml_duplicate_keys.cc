#include "daemon/yaml_duplicate_keys.h"

#include <libfyaml.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

namespace tw {
namespace {

struct IteratorDeleter {
  void operator()(fy_document_iterator* i) const { fy_document_iterator_destroy(i); }
};

// libfyaml's own duplicate-key check compares every key with each earlier
// key of its mapping, which is quadratic: 10,000 keys took seconds, 80,000
// minutes. It is turned off (FYPCF_ALLOW_DUPLICATE_KEYS) and this check runs
// over the loaded document instead. Keys are bucketed by a hash that equal
// keys always share, and only keys of one bucket are compared, with
// libfyaml's own fy_node_compare, so the keys it refused are refused:
// scalars by their text whatever the quoting or tag, aliases by their name,
// sequences item by item, mappings as sets of pairs.
// Like the parser's check, it reports the first repeated key in document
// order. Recursion follows the tree, which the parser caps at 64 levels;
// aliases are not followed.
class DuplicateKeyCheck {
 public:
  // The repeated key, or nullptr when every mapping's keys are distinct.
  fy_node* firstDuplicate(fy_node* node) {
    if (node == nullptr) return nullptr;
    if (fy_node_is_sequence(node)) {
      void* iter = nullptr;
      while (fy_node* item = fy_node_sequence_iterate(node, &iter)) {
        if (fy_node* dup = firstDuplicate(item)) return dup;
      }
      return nullptr;
    }
    if (!fy_node_is_mapping(node)) return nullptr;
    std::unordered_multimap<std::uint64_t, fy_node*> seen;
    seen.reserve(static_cast<std::size_t>(std::max(fy_node_mapping_item_count(node), 0)));
    void* iter = nullptr;
    while (fy_node_pair* pair = fy_node_mapping_iterate(node, &iter)) {
      fy_node* key = fy_node_pair_key(pair);
      // The key is read before its value, so a repeat inside a complex key
      // comes first, and a repeated key before anything in its value.
      if (fy_node* dup = firstDuplicate(key)) return dup;
      if (key != nullptr) {
        const std::uint64_t h = hashOf(key);
        if (!isAbsent(key)) {
          auto [first, last] = seen.equal_range(h);
          for (auto it = first; it != last; ++it) {
            if (fy_node_compare(key, it->second)) return key;
          }
        }
        seen.emplace(h, key);
      }
      if (fy_node* dup = firstDuplicate(fy_node_pair_value(pair))) return dup;
    }
    return nullptr;
  }

 private:
  // "? " or ": v" with nothing before the colon: an empty scalar that no
  // token of the text stands for. As with the parser, any number of them may
  // stand side by side, but a written empty key ('') after one repeats it.
  // (The parser stopped checking a mapping at its second absent key and let
  // every later repeat through; here the check goes on.)
  static bool isAbsent(fy_node* key) {
    return key == nullptr || (fy_node_is_scalar(key) && !fy_node_is_alias(key) &&
                              fy_node_get_scalar_token(key) == nullptr);
  }

  static std::uint64_t mix(std::uint64_t h) {
    // splitmix64's finaliser: every input bit reaches every output bit.
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebULL;
    return h ^ (h >> 31);
  }

  static std::uint64_t hashOf(fy_node* node) {
    if (node == nullptr) return 0x6e756c6cULL;
    if (fy_node_is_sequence(node)) {
      std::uint64_t h = 0x736571ULL;
      void* iter = nullptr;
      while (fy_node* item = fy_node_sequence_iterate(node, &iter)) h = mix(h + hashOf(item));
      return h;
    }
    if (fy_node_is_mapping(node)) {
      // A sum, so that the order of the pairs does not matter.
      std::uint64_t h = 0x6d6170ULL;
      void* iter = nullptr;
      while (fy_node_pair* pair = fy_node_mapping_iterate(node, &iter)) {
        h += mix(hashOf(fy_node_pair_key(pair)) * 31 + hashOf(fy_node_pair_value(pair)));
      }
      return h;
    }
    // A scalar by its text, an alias by its name; both are compared again
    // by fy_node_compare, which tells the two kinds apart.
    size_t len = 0;
    const char* text = fy_node_get_scalar(node, &len);
    std::uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a
    for (size_t i = 0; text != nullptr && i < len; ++i) {
      h = (h ^ static_cast<unsigned char>(text[i])) * 0x100000001b3ULL;
    }
    return h;
  }
};

// Where a node begins: its token for a scalar or alias, the opening token
// of a collection (a bracket, or the first key or dash of a block), which is
// the place the parser's own messages name.
fy_mark startMark(fy_node* node) {
  if (fy_node_is_scalar(node)) {
    fy_token* token = fy_node_get_scalar_token(node);
    if (const fy_mark* m = token != nullptr ? fy_token_start_mark(token) : nullptr) return *m;
    return {};
  }
  fy_mark mark{};
  std::unique_ptr<fy_document_iterator, IteratorDeleter> it(fy_document_iterator_create());
  if (!it) return mark;
  fy_document_iterator_node_start(it.get(), node);
  if (fy_event* ev = fy_document_iterator_body_next(it.get())) {
    if (const fy_mark* m = fy_event_start_mark(ev)) mark = *m;
    fy_document_iterator_event_free(it.get(), ev);
  }
  return mark;
}

}  // namespace

std::optional<YamlPlace> firstDuplicateKey(fy_node* root) {
  fy_node* dup = DuplicateKeyCheck().firstDuplicate(root);
  if (dup == nullptr) return std::nullopt;
  const fy_mark mark = startMark(dup);
  return YamlPlace{mark.line + 1, mark.column + 1};
}

}  // namespace tw
