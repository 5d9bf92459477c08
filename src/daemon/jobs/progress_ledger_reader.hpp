// A sub-agent's progress ledger as the job registry reads it. The progress tool owns the
// ledger's type; the registry only needs a copy taken under the ledger's lock, rendered whole
// and as its header line, to keep them visible after the sub-agent ended.
#pragma once

#include <optional>
#include <string>

namespace ow::daemon::jobs {

struct ProgressTexts {
  std::optional<std::string> full;     // absent when the rendering is blank
  std::optional<std::string> header;   // absent for an empty ledger
  friend bool operator==(const ProgressTexts&, const ProgressTexts&) = default;
};

class ProgressLedgerReader {
 public:
  virtual ~ProgressLedgerReader() = default;
  virtual ProgressTexts render_copy() const = 0;
};

}  // namespace ow::daemon::jobs
