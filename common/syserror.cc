/*
 * Joins operation, path and lower-cased errno text into one Error message.
 */
#include "common/syserror.h"

namespace tw {

Error pathError(std::string_view op, std::string_view path, int err) {
  std::string m(op);
  m += ' ';
  m += path;
  m += ": ";
  m += sysErrorText(err);
  return Error(std::move(m));
}

}  // namespace tw
