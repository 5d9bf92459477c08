# The slowest tests, with about how many seconds each takes, so that a run with no timings of
# its own yet (a fresh tree, CI) starts them first: started in turn like the others, the
# minute-long ones began half a minute into a 97 s ctest run and made most of its end. ctest
# orders by its own measured times once a tree has run (build/Testing/Temporary/CTestCostData.txt);
# names missing from a tree are ignored. A test that comes to take ten seconds or more belongs
# here: `sort -k3 -g -r build/Testing/Temporary/CTestCostData.txt | head -20` after a run.
set_tests_properties(
  daemonize_slow.AStrandedLockHolderIsTerminatedAndNamed
  FilesRouteTest.AWedgedBuilderIsOutwaitedAndItsRegistrationCleared
  ShellExec.HugeOutputStaysBounded
  PROPERTIES COST 60)
set_tests_properties(
  BashHook.AHookSleepingPastThirtySecondsIsKilledWithItsGroup
  daemonize_slow.AHealthEndpointThatRefusesTheTokenTimesOut
  daemonize_slow.ADaemonThatExitsAtOnceTimesOutAskingForTheLogs
  daemonize_slow.AFailedExecLeavesItsLineInTheLog
  daemonize_slow.ALockFileNamingALiveProcessThatDoesNotHoldItSignalsNobody
  LspClient.DefaultBoundsEndServersThatNeverAnswerOrNeverLeave
  PROPERTIES COST 30)
set_tests_properties(
  EventsRoute.AStalledSubscriberGetsOneDiscontinuityWhileTheOthersSeeEverything
  KillPoints.MigrationSurvivesAKillAtEveryOperation
  ScriptedDaemon.ClaimAnsweredTooLateTimesOut
  reducer_recordings.LiveFramesGoThroughTheParserAndTheReducer
  PROPERTIES COST 12)
