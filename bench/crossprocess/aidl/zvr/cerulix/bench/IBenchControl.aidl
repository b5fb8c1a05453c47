package zvr.cerulix.bench;

import vendor.zamvor.hardware.cerulix.scheduling.IConfigChangeListener;
import vendor.zamvor.hardware.cerulix.scheduling.SchedulingConfig;

// The benchmark service's control, registered beside it as "<descriptor>/default": what the
// cross-process benchmark uses to pace its oneway calls and to time pushes from the
// service's side, and to fill the library's cache through the service.
interface IBenchControl {
    // The service's process id.
    int getPid();

    // Notifications the service has handled since it started.
    long getNotifications();

    // Blocks until the service has handled `count` notifications in all, at most
    // `patienceMs` milliseconds; whether it had.
    boolean waitForNotifications(long count, int patienceMs);

    // The listener of the raw pushes: one that only counts what it receives.
    void setCountingListener(IConfigChangeListener listener);

    // The records the service answers every registration with from now on.
    void setRegistrationAnswer(in SchedulingConfig[] records);

    // Pushes `records` to the listener the library registered, in one onConfigChanged call;
    // whether the call succeeded.
    boolean pushRecords(in SchedulingConfig[] records);

    // Pushes `count` records of new UIDs (from `firstUid` on, denied but the last) in one
    // onConfigChanged call, to the listener the library registered or, with `toCounting`,
    // to the counting one. Returns the service's steady clock, in nanoseconds, read just
    // before that call, or -1 when the call failed.
    long push(boolean toCounting, int firstUid, int count);
}
