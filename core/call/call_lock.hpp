// One forecasting call at a time in a process. A call seeds and draws from
// torch's global generators and builds its result from them; two calls
// interleaved would take each other's draws, and neither would return what
// it returns alone. Every forecasting function takes this lock for its whole
// body (one line: `pipeline::ForecastCallLock one_call_at_a_time;`).
//
// The lock is waited for with the GIL released: the call that holds it
// releases the GIL while it trains, and could never take it back from a
// thread that waited here holding it. It is re-entrant, so a call that
// reaches a forecasting function again (through a replaced step) does not
// wait on itself, and a wait is cut short by Ctrl-C.
#pragma once

namespace moravex::pipeline {

class ForecastCallLock {
public:
    ForecastCallLock();  // with the GIL held; returns with it held
    ~ForecastCallLock();
    ForecastCallLock(const ForecastCallLock&) = delete;
    ForecastCallLock& operator=(const ForecastCallLock&) = delete;
};

}  // namespace moravex::pipeline
