package zvr.cerulix.reference;

// Decisions and inference notifications the service saw for one UID.
parcelable ActivityCounts {
    long decisionsAllowed = 0;
    long decisionsDenied = 0;
    long inferenceStarts = 0;
    long inferenceEnds = 0;
}
