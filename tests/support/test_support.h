// The test-support library (mad_test_support) in one include: loopback peers, temporary
// directories, the console captured to files, waiting with deadlines, the recording reporter, the report server's peer
// and log parser, the scripted loopback server and the test certificate authority.
#pragma once

#include "tests/support/console_capture.h"
#include "tests/support/loopback.h"
#include "tests/support/recorder.h"
#include "tests/support/report_peer.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"
#include "tests/support/waiting.h"
