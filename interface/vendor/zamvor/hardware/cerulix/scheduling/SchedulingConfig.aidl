package vendor.zamvor.hardware.cerulix.scheduling;

// One UID's scheduling configuration, returned at listener registration and
// pushed to listeners when it changes.
@VintfStability
parcelable SchedulingConfig {
    int uid = 0;
    // Added to the requested priority when the UID is allowed.
    int priorityOffset = 0;
    // Applies when the requesting UID is the proxy process's own.
    boolean isAllowedSelf = false;
    // Applies to any other UID.
    boolean isAllowedProxied = false;
}
