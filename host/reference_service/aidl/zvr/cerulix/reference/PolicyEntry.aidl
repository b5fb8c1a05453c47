package zvr.cerulix.reference;

// What the service allows one UID (the UID is ignored for the default policy).
parcelable PolicyEntry {
    int uid = 0;
    boolean allowedSelf = true;
    boolean allowedProxied = true;
    int priorityOffset = 0;
}
