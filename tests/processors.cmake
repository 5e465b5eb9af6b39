# Read by CTest once the discovered cases are declared: how many processors
# each case keeps busy, so that `ctest -j N` never runs more busy processes
# than N processors can serve, and no launch waits for a processor behind
# another. A launch keeps one busy for its five seconds (the child's busy
# poll), which every case is counted as by default; the cases named here
# keep more. CTest counts a case asking for more than -j as all of -j, so it
# runs alone.
set(launcher_processors
  # 32 launches at once.
  "^Caller\\.ThirtyTwoLaunchersAtOnceEachGiveExactOutputAndStatus$" 32
  # A tracer (strace or gdb) beside the busy child: its start and attach
  # are work of its own that must be done within the case's window, and
  # strace following the child stops at each of its polling calls.
  "^Command\\.WithoutPathTheLibrarysDefaultDirectoriesAreSearched$" 2
  "^Handshake\\.InterruptWhileTheParentSetsUpCancelsTheChildOnly$" 2
  "^Handshake\\.TakenAfterTheSleepRanOutTheDueBeatComesAsTheHandlerReturns$" 2
  "^Handshake\\.NoticePendingWhileACancelIsHandledIsIgnored$" 2
  "^Handshake\\.TickWhileTheFifthAnswerIsWrittenStillLaunches$" 2
  "^Heartbeat/HeldHeartbeat\\." 2
  "^Handshake\\.TickWhileTheChildPutsBackItsSignalStateIsNotAnswered$" 2
  "^Orphan/ParentDyingUnderTheNotice\\." 2
  "^Orphan/ParentIdReused\\." 2
  "^Orphan/ChildOrphanedAtTheSplit\\." 2
  "^Orphan\\.FailedAnswerAfterTheNoticeFoundNoParentSendsNoKill$" 2
  "^Output\\.EachLineIsOneWriteOfExactlyItsBytes$" 2
  "^Running\\.NothingIsSentToReapedChildsIdTraced$" 2
  "^Running/NoticeOutsideTheSleep\\." 2
  "^Running\\.NoticeTakenInAWriteOnAFullPipeKeepsASecondFromTheDeath$" 2
  "^Running\\.IgnoredInterruptAfterANoticeBeforeTheSleepKeepsTheBeat$" 2
  "^Running\\.NoticeBeforeTheSleepDeathAfterTheOldBeatKeepsASecond$" 2
  "^Running\\.NoticeAtATicksKillSendsNothingToTheReapedId$" 2
  "^Running/NoticeAfterAnIgnoredCut\\." 2
  "^Sandbox/RefusedNotice\\." 2)

# The cases as gtest_discover_tests declared them (CMake 3.25 names a
# parameterised case with "  # GetParam() = ..." after it).
set(launcher_cases ${launcher_tests_TESTS})

list(LENGTH launcher_processors launcher_count)
math(EXPR launcher_last "${launcher_count} - 1")
foreach(at RANGE 0 ${launcher_last} 2)
  math(EXPR next "${at} + 1")
  list(GET launcher_processors ${at} pattern)
  list(GET launcher_processors ${next} processors)
  set(matched FALSE)
  foreach(name IN LISTS launcher_cases)
    if(name MATCHES "${pattern}")
      set_tests_properties("${name}" PROPERTIES PROCESSORS ${processors})
      set(matched TRUE)
    endif()
  endforeach()
  # A case renamed or gone: its count would silently fall back to one.
  if(launcher_cases AND NOT matched)
    message(WARNING "tests/processors.cmake: no test matches ${pattern}")
  endif()
endforeach()
