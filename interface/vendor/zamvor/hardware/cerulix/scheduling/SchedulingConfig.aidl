package vendor.zamvor.hardware.cerulix.scheduling;

// One UID's scheduling configuration, returned at listener registration and
// pushed to listeners when it changes.
parcelable SchedulingConfig {
    int uid;
    // Added to the requested priority when the UID is allowed.
    int priorityOffset;
    // Applies when the requesting UID is the proxy process's own.
    boolean isAllowedSelf;
    // Applies to any other UID.
    boolean isAllowedProxied;
}
