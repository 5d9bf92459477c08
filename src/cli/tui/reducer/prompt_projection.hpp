// The reference projection lives with the state, so the cards can draw prompts with it.
#pragma once

#include "cli/tui/state/prompt_projection.hpp"
