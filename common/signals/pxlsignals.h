// Holds back the signals that end a process (SIGINT, SIGTERM, SIGHUP, SIGQUIT) on this thread
// for a short step, so that creating a temporary file and entering its name where a signal
// handler removes it are one step for that handler. Shared by the platform's copy and the
// tool's temporary outputs.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <initializer_list>

namespace pxl::signals {

class BlockEndingSignals {
public:
    BlockEndingSignals() {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
        blocked_ = pthread_sigmask(SIG_BLOCK, &set, &old_) == 0;
    }
    ~BlockEndingSignals() {
        if (blocked_) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    BlockEndingSignals(const BlockEndingSignals &) = delete;
    BlockEndingSignals &operator=(const BlockEndingSignals &) = delete;

private:
    sigset_t old_;
    bool blocked_ = false;
};

}  // namespace pxl::signals
