// The named reasoning-effort sets a model capability can name through `effort_set`.
#include "config/inference.hpp"

namespace ow::config {
namespace {

using L = std::string_view;
constexpr L k0[] = {"low", "medium", "high", "xhigh"};
constexpr L k1[] = {"low", "medium", "high", "xhigh", "max"};
constexpr L k2[] = {"low", "medium", "high", "xhigh", "max"};
constexpr L k3[] = {"low", "medium", "high", "xhigh", "max"};
constexpr L k4[] = {"low", "medium", "high", "xhigh", "max"};
constexpr L k5[] = {"none", "low", "medium", "high", "xhigh", "max"};
constexpr L k6[] = {"low", "medium", "high", "xhigh", "max"};
constexpr L k7[] = {"low", "medium", "high", "xhigh", "max"};
constexpr L k8[] = {"none", "low", "medium", "high", "xhigh", "max"};
constexpr L k9[] = {"low", "medium", "high", "xhigh", "max"};
constexpr L k10[] = {"low", "medium", "high", "xhigh"};
constexpr L k11[] = {"low", "medium", "high", "xhigh", "max"};
constexpr L k12[] = {"low", "medium", "high", "xhigh", "max"};
constexpr L k13[] = {"low", "medium", "high", "xhigh", "max"};
constexpr L k14[] = {"low", "medium", "high", "xhigh", "max"};
constexpr L k15[] = {"low", "medium", "high", "xhigh", "max"};
constexpr L k16[] = {"low", "medium", "high", "xhigh", "max"};
constexpr L k17[] = {"low", "medium", "high", "xhigh", "max"};
constexpr L k18[] = {"low", "medium", "high", "max"};
constexpr L k19[] = {"low", "medium", "high", "xhigh", "max"};
constexpr L k20[] = {"low", "medium", "high", "xhigh", "max"};
constexpr L k21[] = {"low", "medium", "high", "max"};
constexpr L k22[] = {"low", "medium", "high", "xhigh", "max"};
constexpr L k23[] = {"low", "medium", "high"};
constexpr L k24[] = {"minimal", "low", "medium", "high"};
constexpr L k25[] = {"minimal", "low", "medium", "high"};
constexpr L k26[] = {"minimal", "low", "medium", "high"};
constexpr L k27[] = {"low", "high"};
constexpr L k28[] = {"minimal", "low", "medium", "high"};
constexpr L k29[] = {"low", "medium", "high"};
constexpr L k30[] = {"low", "medium", "high"};
constexpr L k31[] = {"low", "medium", "high"};
constexpr L k32[] = {"low", "medium", "high"};
constexpr L k33[] = {"high", "max"};
constexpr L k34[] = {"low", "high", "max"};
constexpr L k35[] = {"low", "high", "max"};
constexpr L k36[] = {"low", "medium", "high"};
constexpr L k37[] = {"low", "medium", "high"};
constexpr L k38[] = {"low", "high", "max"};
constexpr L k39[] = {"low", "high", "max"};
constexpr L k40[] = {"high", "max"};
constexpr L k41[] = {"high", "max"};
constexpr L k42[] = {"low", "high", "max"};
constexpr L k43[] = {"low", "high", "max"};
constexpr L k44[] = {"low", "high", "max"};
constexpr L k45[] = {"high", "max"};
constexpr L k46[] = {"low", "high", "max"};
constexpr L k47[] = {"low", "medium", "high"};
constexpr L k48[] = {"low", "medium", "xhigh"};
constexpr L k49[] = {"low", "medium", "xhigh"};
constexpr L k50[] = {"low", "high", "max"};
constexpr L k51[] = {"low", "medium", "xhigh"};
constexpr L k52[] = {"low", "medium", "xhigh"};
constexpr L k53[] = {"low", "medium", "high", "xhigh", "max"};
constexpr L k54[] = {"none", "high"};
constexpr L k55[] = {"none", "high"};
constexpr L k56[] = {"none", "minimal", "low", "medium", "high", "xhigh", "max"};
constexpr L k57[] = {"low", "medium", "high"};
constexpr L k58[] = {"high", "max"};
constexpr L k59[] = {"low", "high", "max"};
constexpr L k60[] = {"high", "max"};
constexpr L k61[] = {"low", "medium", "high"};
constexpr L k62[] = {"high"};
constexpr L k63[] = {"low", "medium", "high"};
constexpr L k64[] = {"low", "medium", "high"};
constexpr L k65[] = {"high"};
constexpr L k66[] = {"high", "max"};
constexpr L k67[] = {"low", "high", "max"};
constexpr L k68[] = {"low", "high", "max"};
constexpr L k69[] = {"low", "high", "max"};
constexpr L k70[] = {"low", "high", "max"};
constexpr L k71[] = {"high", "max"};

constexpr ReasoningEffortSet kCurrent[] = {
    {"gpt_5_5", "GPT-5.5", "medium", k0},
    {"gpt_5_6_sol", "GPT-5.6 Sol", "medium", k1},
    {"gpt_5_6_terra", "GPT-5.6 Terra", "medium", k2},
    {"gpt_5_6_luna", "GPT-5.6 Luna", "medium", k3},
    {"gpt_6_astra", "GPT-6 Astra", "medium", k4},
    {"gpt_6_sol", "GPT-6 Sol", "medium", k5},
    {"gpt_6_luna", "GPT-6 Luna", "high", k6},
    {"gpt_6_1_sol", "GPT-6.1 Sol", "medium", k7},
    {"gpt_6_1_terra", "GPT-6.1 Terra", "medium", k8},
    {"gpt_6_2", "GPT-6.2 Astra / Sol", "medium", k9},
    {"gpt_5_4", "GPT-5.4 / GPT-5.4 mini", "medium", k10},
    {"claude_fable_5", "Claude Fable 5", "medium", k11},
    {"claude_fable_5_1", "Claude Fable 5.1", "high", k12},
    {"claude_fable_5_2", "Claude Fable 5.2", "high", k13},
    {"claude_opus_5_5", "Claude Opus 5.5", "medium", k14},
    {"claude_opus_5", "Claude Opus 5", "medium", k15},
    {"claude_opus_4_8", "Claude Opus 4.8", "medium", k16},
    {"claude_opus_4_7", "Claude Opus 4.7", "medium", k17},
    {"claude_opus_4_6", "Claude Opus 4.6", "medium", k18},
    {"claude_sonnet_5_5", "Claude Sonnet 5.5", "high", k19},
    {"claude_sonnet_5", "Claude Sonnet 5", "high", k20},
    {"claude_sonnet_4_6", "Claude Sonnet 4.6", "medium", k21},
    {"claude_haiku_5_5", "Claude Haiku 5.5", "medium", k22},
    {"gemini_3_1_pro", "Gemini 3.1 Pro", "medium", k23},
    {"gemini_2_5_pro", "Gemini 2.5 Pro", "medium", k24},
    {"gemini_3_5_flash", "Gemini 3.5 Flash", "medium", k25},
    {"gemini_3_6_flash", "Gemini 3.6 Flash", "medium", k26},
    {"gemini_3_flash_preview", "Gemini 3 Flash Preview", "high", k27},
    {"gemini_3_1_flash_lite", "Gemini 3.1 Flash Lite", "minimal", k28},
    {"gemini_4_argon", "Gemini 4 Argon", "medium", k29},
    {"gemini_pro_latest", "Gemini Pro Latest", "medium", k30},
    {"gemini_3_8_flash", "Gemini 3.8 Flash", "medium", k31},
    {"gemini_flash_latest", "Gemini Flash Latest", "medium", k32},
    {"deepseek_v4_pro", "DeepSeek V4 Pro", "high", k33},
    {"deepseek_v4_flash", "DeepSeek V4 Flash", "high", k34},
    {"deepseek_v4_1_flash", "DeepSeek V4.1 Flash", "high", k35},
    {"nvidia_nemotron_3_ultra", "Nemotron 3 Ultra", "high", k36},
    {"nvidia_nemotron_3_family", "Nemotron 3", "high", k37},
    {"zai_glm_5_4", "Z.ai GLM-5.4", "high", k38},
    {"zai_glm_5_3", "Z.ai GLM-5.3", "high", k39},
    {"zai_glm_5_2", "Z.ai GLM-5.2", "high", k40},
    {"opencode_go_glm_5_2", "OpenCode Go GLM-5.2", "high", k41},
    {"opencode_go_glm_5_3", "OpenCode Go GLM-5.3", "high", k42},
    {"opencode_go_glm_5_3_flash", "OpenCode Go GLM-5.3-Flash", "high", k43},
    {"opencode_go_deepseek_v4_flash", "OpenCode Go DeepSeek V4 Flash", "high", k44},
    {"opencode_go_deepseek_v4_pro", "OpenCode Go DeepSeek V4 Pro", "high", k45},
    {"opencode_go_deepseek_v4_1_flash", "OpenCode Go DeepSeek V4.1 Flash", "high", k46},
    {"opencode_go_gemini_4_argon", "OpenCode Go Gemini 4 Argon", "medium", k47},
    {"opencode_go_qwen_3_8_max", "OpenCode Go Qwen 3.8 Max", "xhigh", k48},
    {"opencode_go_qwen_3_8_flash", "OpenCode Go Qwen 3.8 Flash", "xhigh", k49},
    {"kimi_k3", "Kimi K3", "high", k50},
    {"qwen_3_8_max", "Qwen 3.8 Max", "xhigh", k51},
    {"qwen_3_8_flash", "Qwen 3.8 Flash", "xhigh", k52},
    {"minimax_m3_1_flash", "MiniMax M3.1 Flash", "high", k53},
    {"mistral_small_4", "Mistral Small 4", "high", k54},
    {"mistral_medium_3_5", "Mistral Medium 3.5", "none", k55},
    {"mistral_zai_glm_5_2", "Z.ai GLM-5.2 (Mistral hosted)", "high", k56},
    {"mistral_large_4", "Mistral Large 4", "high", k57},
    {"deepseek_v4_qc", "DeepSeek V4 (QwenCloud)", "high", k58},
    {"deepseek_v4_1_qc", "DeepSeek V4.1 Flash (QwenCloud)", "high", k59},
    {"glm_5_qc", "GLM 5 (QwenCloud)", "high", k60},
    {"fireworks_deepseek_v3p1", "Fireworks DeepSeek V3.1", "high", k61},
    {"fireworks_deepseek_v3p2", "Fireworks DeepSeek V3.2", "high", k62},
    {"fireworks_kimi_k2p5", "Fireworks Kimi K2.5", "high", k63},
    {"fireworks_kimi_k2p6", "Fireworks Kimi K2.6", "high", k64},
    {"fireworks_glm_5p2", "Fireworks GLM 5.2", "high", k65},
    {"fireworks_deepseek_v4_pro", "Fireworks DeepSeek V4 Pro", "high", k66},
    {"fireworks_deepseek_v4_flash", "Fireworks DeepSeek V4 Flash", "high", k67},
    {"fireworks_glm_5p3", "Fireworks GLM 5.3", "high", k68},
    {"fireworks_glm_5p3_flash", "Fireworks GLM 5.3 Flash", "high", k69},
    {"fireworks_kimi_k3", "Fireworks Kimi K3", "high", k70},
};
constexpr ReasoningEffortSet kLegacy[] = {
    {"deepseek_v4", "DeepSeek V4 (legacy)", "high", k71},
};

}  // namespace

std::span<const ReasoningEffortSet> current_reasoning_effort_sets() { return kCurrent; }

const ReasoningEffortSet* reasoning_effort_set(std::string_view name) {
  for (const auto& set : kCurrent)
    if (set.name == name) return &set;
  for (const auto& set : kLegacy)
    if (set.name == name) return &set;
  return nullptr;
}

}  // namespace ow::config
