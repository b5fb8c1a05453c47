package vendor.zamvor.hardware.cerulix.scheduling;

// The service's answer to one decision request.
@VintfStability
parcelable SchedulingDecision {
    boolean isAllowed = false;
    int effectivePriority = 0;
}
