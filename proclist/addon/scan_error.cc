/*
 * Chooses the text for a failed scan so that no path returns an empty string.
 */
#include "proclist/addon/scan_error.h"

namespace proclist::addon {

std::string scan_error_text(const std::exception* error) {
  if (!error)
    return "zember_proclist_scan_async: unknown error";
  // Copied, so the text outlives the exception.
  std::string text = error->what();
  if (text.empty())
    return "zember_proclist_scan_async: scan failed without a message";
  return text;
}

}  // namespace proclist::addon
