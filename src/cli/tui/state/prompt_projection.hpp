// The terminal draws prompts through the same reference projection as the session export.
#pragma once

#include "export_session/reference_projection/reference_projection.hpp"

namespace ow::cli::tui {

using export_session::canonical_visible_prompt;
using export_session::contains_ostrawind_ref;
using export_session::LineBreak;
using export_session::project_segments;
using export_session::ProjectedSegment;
using export_session::ReferenceKinds;
using export_session::SegmentLine;
using export_session::SegmentReference;
using export_session::split_segment_newlines;

}  // namespace ow::cli::tui
