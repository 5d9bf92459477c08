// Terminal events to decisions: each key, paste, mouse report, resize or focus change becomes
// exactly one action of the layer that owns it (a modal window, the question takeover, the
// history search, navigation or the prompt). Deciding changes nothing; the caller acts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "cli/tui/history_search_popup/history_search_popup.hpp"
#include "cli/tui/state/floating_window.hpp"
#include "cli/tui/state/typeahead_slots.hpp"
#include "cli/tui/state/navigation.hpp"
#include "rt/clock.hpp"
#include "tui_kit/input_event.hpp"
#include "tui_kit/widgets/text_area.hpp"

namespace ow::config {
struct TuiConfig;
}

namespace ow::cli::tui {

struct AppState;

// The mouse reports the handlers take: the left button's press, drag and release, and the wheel.
enum class MouseKind : std::uint8_t { LeftPress, LeftDrag, LeftRelease, WheelUp, WheelDown };

// A mouse report as the handlers see it, with the screen's region under the pointer (none for
// a drag).
struct MouseActionInput {
  MouseKind kind = MouseKind::LeftPress;
  std::uint16_t column = 0;
  std::uint16_t row = 0;
  HitTarget target;
  friend bool operator==(const MouseActionInput&, const MouseActionInput&) = default;
};

// The variants stand in the order the consumers switch on.
struct TerminalAction {
  struct DetachConfirmationFlash {
    std::string label;
    friend bool operator==(const DetachConfirmationFlash&, const DetachConfirmationFlash&) = default;
  };
  struct QuitChordFlash {
    std::string label; bool cancel_turn = false;
    friend bool operator==(const QuitChordFlash&, const QuitChordFlash&) = default;
  };
  struct Quit {
    friend bool operator==(const Quit&, const Quit&) = default;
  };
  struct Detach {
    friend bool operator==(const Detach&, const Detach&) = default;
  };
  struct Resize {
    friend bool operator==(const Resize&, const Resize&) = default;
  };
  struct Ignore {
    friend bool operator==(const Ignore&, const Ignore&) = default;
  };
  struct OpenEditor {
    friend bool operator==(const OpenEditor&, const OpenEditor&) = default;
  };
  struct EnterNavigation {
    friend bool operator==(const EnterNavigation&, const EnterNavigation&) = default;
  };
  struct ExitNavigation {
    friend bool operator==(const ExitNavigation&, const ExitNavigation&) = default;
  };
  struct ExitNavigationAndType {
    ::ow::tui::Input input;
    friend bool operator==(const ExitNavigationAndType&, const ExitNavigationAndType&) = default;
  };
  struct NavigateCards {
    CardNavigation direction = CardNavigation::Previous;
    friend bool operator==(const NavigateCards&, const NavigateCards&) = default;
  };
  struct CopyFocusedCard {
    friend bool operator==(const CopyFocusedCard&, const CopyFocusedCard&) = default;
  };
  struct CopyPrompt {
    friend bool operator==(const CopyPrompt&, const CopyPrompt&) = default;
  };
  struct CutPrompt {
    friend bool operator==(const CutPrompt&, const CutPrompt&) = default;
  };
  struct LocalPaste {
    friend bool operator==(const LocalPaste&, const LocalPaste&) = default;
  };
  struct PasteImage {
    friend bool operator==(const PasteImage&, const PasteImage&) = default;
  };
  struct RemovePastedImages {
    friend bool operator==(const RemovePastedImages&, const RemovePastedImages&) = default;
  };
  struct Paste {
    std::string text;
    friend bool operator==(const Paste&, const Paste&) = default;
  };
  struct ShiftMouse {
    friend bool operator==(const ShiftMouse&, const ShiftMouse&) = default;
  };
  struct SubmitPrompt {
    friend bool operator==(const SubmitPrompt&, const SubmitPrompt&) = default;
  };
  struct SubmitShellCommand {
    friend bool operator==(const SubmitShellCommand&, const SubmitShellCommand&) = default;
  };
  struct EnterCommandMode {
    friend bool operator==(const EnterCommandMode&, const EnterCommandMode&) = default;
  };
  struct CycleCommandMode {
    friend bool operator==(const CycleCommandMode&, const CycleCommandMode&) = default;
  };
  struct ExitCommandMode {
    friend bool operator==(const ExitCommandMode&, const ExitCommandMode&) = default;
  };
  struct DequeueNewestTurnInput {
    friend bool operator==(const DequeueNewestTurnInput&, const DequeueNewestTurnInput&) = default;
  };
  struct ConfirmPlanHandoffCancel {
    friend bool operator==(const ConfirmPlanHandoffCancel&, const ConfirmPlanHandoffCancel&) = default;
  };
  struct CancelTurn {
    friend bool operator==(const CancelTurn&, const CancelTurn&) = default;
  };
  struct TextInput {
    ::ow::tui::Input input;
    friend bool operator==(const TextInput&, const TextInput&) = default;
  };
  struct CopySelection {
    friend bool operator==(const CopySelection&, const CopySelection&) = default;
  };
  struct AutoscrollDragSelection {
    friend bool operator==(const AutoscrollDragSelection&, const AutoscrollDragSelection&) = default;
  };
  struct SendToBackground {
    friend bool operator==(const SendToBackground&, const SendToBackground&) = default;
  };
  struct OpenFloatingWindow {
    FloatingWindow kind = FloatingWindow::TodoViewer;
    friend bool operator==(const OpenFloatingWindow&, const OpenFloatingWindow&) = default;
  };
  struct OpenFeedback {
    friend bool operator==(const OpenFeedback&, const OpenFeedback&) = default;
  };
  struct InsertPromptPrefix {
    TypeaheadKind kind = TypeaheadKind::SlashCommand;
    friend bool operator==(const InsertPromptPrefix&, const InsertPromptPrefix&) = default;
  };
  struct OpenFacetTypeahead {
    friend bool operator==(const OpenFacetTypeahead&, const OpenFacetTypeahead&) = default;
  };
  struct OpenPermissionTypeahead {
    friend bool operator==(const OpenPermissionTypeahead&, const OpenPermissionTypeahead&) = default;
  };
  struct OpenHelp {
    friend bool operator==(const OpenHelp&, const OpenHelp&) = default;
  };
  struct OpenRewindConfirmation {
    friend bool operator==(const OpenRewindConfirmation&, const OpenRewindConfirmation&) = default;
  };
  struct RewindEscFlash {
    friend bool operator==(const RewindEscFlash&, const RewindEscFlash&) = default;
  };
  struct OpenRewindPicker {
    friend bool operator==(const OpenRewindPicker&, const OpenRewindPicker&) = default;
  };
  struct OpenQuitConfirmation {
    std::uint64_t choice = 2;
    friend bool operator==(const OpenQuitConfirmation&, const OpenQuitConfirmation&) = default;
  };
  struct FloatingWindowKey {
    ::ow::tui::KeyEvent key; FloatingWindow kind = FloatingWindow::TodoViewer;
    friend bool operator==(const FloatingWindowKey&, const FloatingWindowKey&) = default;
  };
  struct FloatingWindowMouse {
    MouseActionInput mouse; FloatingWindow kind = FloatingWindow::TodoViewer;
    friend bool operator==(const FloatingWindowMouse&, const FloatingWindowMouse&) = default;
  };
  struct DismissFloatingWindow {
    friend bool operator==(const DismissFloatingWindow&, const DismissFloatingWindow&) = default;
  };
  struct TypeaheadKey {
    ::ow::tui::KeyEvent key; TypeaheadKind kind = TypeaheadKind::Model;
    friend bool operator==(const TypeaheadKey&, const TypeaheadKey&) = default;
  };
  struct TypeaheadStep {
    TypeaheadKind kind = TypeaheadKind::Facet;
    friend bool operator==(const TypeaheadStep&, const TypeaheadStep&) = default;
  };
  struct AcceptTypeaheadAndSubmit {
    TypeaheadKind kind = TypeaheadKind::Model;
    friend bool operator==(const AcceptTypeaheadAndSubmit&, const AcceptTypeaheadAndSubmit&) = default;
  };
  struct TypeaheadMouse {
    TypeaheadMouseAction action = TypeaheadMouseAction::Click; std::uint64_t index = 0; TypeaheadKind kind = TypeaheadKind::Model;
    friend bool operator==(const TypeaheadMouse&, const TypeaheadMouse&) = default;
  };
  struct OpenHistorySearch {
    friend bool operator==(const OpenHistorySearch&, const OpenHistorySearch&) = default;
  };
  struct HistorySearchInput {
    history_search_popup::HistorySearchInput input;
    friend bool operator==(const HistorySearchInput&, const HistorySearchInput&) = default;
  };
  struct InterrogativeYes {
    friend bool operator==(const InterrogativeYes&, const InterrogativeYes&) = default;
  };
  struct InterrogativeNo {
    friend bool operator==(const InterrogativeNo&, const InterrogativeNo&) = default;
  };
  struct InterrogativeSubmit {
    friend bool operator==(const InterrogativeSubmit&, const InterrogativeSubmit&) = default;
  };
  struct AdvanceOrSubmitQuestion {
    friend bool operator==(const AdvanceOrSubmitQuestion&, const AdvanceOrSubmitQuestion&) = default;
  };
  struct InterrogativeCancel {
    friend bool operator==(const InterrogativeCancel&, const InterrogativeCancel&) = default;
  };
  struct SelectPreviousOption {
    friend bool operator==(const SelectPreviousOption&, const SelectPreviousOption&) = default;
  };
  struct SelectNextOption {
    friend bool operator==(const SelectNextOption&, const SelectNextOption&) = default;
  };
  struct PreviousQuestion {
    friend bool operator==(const PreviousQuestion&, const PreviousQuestion&) = default;
  };
  struct NextQuestion {
    friend bool operator==(const NextQuestion&, const NextQuestion&) = default;
  };
  struct ScrollContextUp {
    friend bool operator==(const ScrollContextUp&, const ScrollContextUp&) = default;
  };
  struct ScrollContextDown {
    friend bool operator==(const ScrollContextDown&, const ScrollContextDown&) = default;
  };
  struct ScrollConversationUp {
    friend bool operator==(const ScrollConversationUp&, const ScrollConversationUp&) = default;
  };
  struct ScrollConversationDown {
    friend bool operator==(const ScrollConversationDown&, const ScrollConversationDown&) = default;
  };
  struct ScrollConversationTop {
    friend bool operator==(const ScrollConversationTop&, const ScrollConversationTop&) = default;
  };
  struct ScrollConversationBottom {
    friend bool operator==(const ScrollConversationBottom&, const ScrollConversationBottom&) = default;
  };
  struct ToggleOption {
    friend bool operator==(const ToggleOption&, const ToggleOption&) = default;
  };
  struct ToggleCustomAnswerFocus {
    friend bool operator==(const ToggleCustomAnswerFocus&, const ToggleCustomAnswerFocus&) = default;
  };
  struct ClearCustomAnswer {
    friend bool operator==(const ClearCustomAnswer&, const ClearCustomAnswer&) = default;
  };
  struct LeaveCustomAnswer {
    friend bool operator==(const LeaveCustomAnswer&, const LeaveCustomAnswer&) = default;
  };
  struct TogglePlanRefuseFocus {
    friend bool operator==(const TogglePlanRefuseFocus&, const TogglePlanRefuseFocus&) = default;
  };
  struct ClearPlanRefuseText {
    friend bool operator==(const ClearPlanRefuseText&, const ClearPlanRefuseText&) = default;
  };
  struct LeavePlanRefuseText {
    friend bool operator==(const LeavePlanRefuseText&, const LeavePlanRefuseText&) = default;
  };
  struct CopyInterrogativeContent {
    friend bool operator==(const CopyInterrogativeContent&, const CopyInterrogativeContent&) = default;
  };
  struct ToggleInterrogativeContext {
    friend bool operator==(const ToggleInterrogativeContext&, const ToggleInterrogativeContext&) = default;
  };
  struct ChooseOptionByNumber {
    std::uint64_t index = 0;
    friend bool operator==(const ChooseOptionByNumber&, const ChooseOptionByNumber&) = default;
  };
  struct PreviousMonitorMode {
    friend bool operator==(const PreviousMonitorMode&, const PreviousMonitorMode&) = default;
  };
  struct NextMonitorMode {
    friend bool operator==(const NextMonitorMode&, const NextMonitorMode&) = default;
  };
  struct ApplyMonitorModeSwitch {
    friend bool operator==(const ApplyMonitorModeSwitch&, const ApplyMonitorModeSwitch&) = default;
  };
  struct CompactionCancelFlash {
    friend bool operator==(const CompactionCancelFlash&, const CompactionCancelFlash&) = default;
  };
  struct CancelCompaction {
    friend bool operator==(const CancelCompaction&, const CancelCompaction&) = default;
  };
  struct ToggleSidebar {
    friend bool operator==(const ToggleSidebar&, const ToggleSidebar&) = default;
  };
  struct ToggleSidebarPane {
    std::uint8_t pane = 0;
    friend bool operator==(const ToggleSidebarPane&, const ToggleSidebarPane&) = default;
  };
  struct MouseAction {
    MouseActionInput mouse;
    friend bool operator==(const MouseAction&, const MouseAction&) = default;
  };
  struct NoAction {
    friend bool operator==(const NoAction&, const NoAction&) = default;
  };

  using Kind = std::variant<DetachConfirmationFlash, QuitChordFlash, Quit, Detach, Resize, Ignore, OpenEditor, EnterNavigation, ExitNavigation, ExitNavigationAndType, NavigateCards, CopyFocusedCard, CopyPrompt, CutPrompt, LocalPaste, PasteImage, RemovePastedImages, Paste, ShiftMouse, SubmitPrompt, SubmitShellCommand, EnterCommandMode, CycleCommandMode, ExitCommandMode, DequeueNewestTurnInput, ConfirmPlanHandoffCancel, CancelTurn, TextInput, CopySelection, AutoscrollDragSelection, SendToBackground, OpenFloatingWindow, OpenFeedback, InsertPromptPrefix, OpenFacetTypeahead, OpenPermissionTypeahead, OpenHelp, OpenRewindConfirmation, RewindEscFlash, OpenRewindPicker, OpenQuitConfirmation, FloatingWindowKey, FloatingWindowMouse, DismissFloatingWindow, TypeaheadKey, TypeaheadStep, AcceptTypeaheadAndSubmit, TypeaheadMouse, OpenHistorySearch, HistorySearchInput, InterrogativeYes, InterrogativeNo, InterrogativeSubmit, AdvanceOrSubmitQuestion, InterrogativeCancel, SelectPreviousOption, SelectNextOption, PreviousQuestion, NextQuestion, ScrollContextUp, ScrollContextDown, ScrollConversationUp, ScrollConversationDown, ScrollConversationTop, ScrollConversationBottom, ToggleOption, ToggleCustomAnswerFocus, ClearCustomAnswer, LeaveCustomAnswer, TogglePlanRefuseFocus, ClearPlanRefuseText, LeavePlanRefuseText, CopyInterrogativeContent, ToggleInterrogativeContext, ChooseOptionByNumber, PreviousMonitorMode, NextMonitorMode, ApplyMonitorModeSwitch, CompactionCancelFlash, CancelCompaction, ToggleSidebar, ToggleSidebarPane, MouseAction, NoAction>;
  Kind v;

  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(v);
  }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&v);
  }
  // The special members and the comparison are defined out of line: inline, every file that
  // moves, copies or compares an action would instantiate them over all its kinds.
  TerminalAction() = default;
  TerminalAction(const TerminalAction&);
  TerminalAction(TerminalAction&&) noexcept;
  TerminalAction& operator=(const TerminalAction&);
  TerminalAction& operator=(TerminalAction&&) noexcept;
  ~TerminalAction();
  template <class K>
    requires std::is_constructible_v<Kind, K&&> && (!std::is_same_v<std::remove_cvref_t<K>, TerminalAction>)
  TerminalAction(K&& kind) : v(std::forward<K>(kind)) {}  // NOLINT: actions are built from their kinds

  std::string_view name() const;
  friend bool operator==(const TerminalAction&, const TerminalAction&);
};

TerminalAction handle_event(const AppState& state, const config::TuiConfig& config, const ::ow::tui::Event& event,
                            rt::Instant now);

// "1" to "9" as an option index below `count`.
std::optional<std::uint64_t> choice_index_within(char32_t c, std::uint64_t count);

}  // namespace ow::cli::tui
