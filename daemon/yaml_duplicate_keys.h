// The check for a key repeated in one mapping, over a loaded document, in
// place of libfyaml's own (which is quadratic). Called by the loader on the
// thread that loads; it keeps nothing between calls.
#pragma once

#include <optional>

#include "daemon/yaml_place.h"

// libfyaml's node type; only the .cc files of the YAML units include the library.
struct fy_node;

namespace tw {

// Where the first repeated key of the tree under `root` begins, in
// document order (the place libfyaml's check names), or nothing when every
// mapping's keys are distinct. Aliases are not followed.
std::optional<YamlPlace> firstDuplicateKey(fy_node* root);

}  // namespace tw
