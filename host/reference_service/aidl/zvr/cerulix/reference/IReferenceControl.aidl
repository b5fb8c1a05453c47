package zvr.cerulix.reference;

import zvr.cerulix.reference.PolicyEntry;
import zvr.cerulix.reference.ActivityCounts;

// The reference service's own control interface, registered as "<descriptor>/<instance>":
// what a test or a demo in another process uses to change the policy and to read what the
// service saw. Every call returns once it has taken effect;
// the pushes that a policy change causes are queued (oneway) before it returns.
interface IReferenceControl {
    // The service's process id: tells one instance from the next.
    int getPid();

    // The scheduling service this control drives: how a client reaches an instance whose
    // scheduling service is registered under no name.
    IBinder getSchedulingService();

    // Replaces the policies of the entries' UIDs and pushes their new configurations to
    // the listeners registered for them.
    void setPolicies(in PolicyEntry[] entries);

    // Applies to UIDs without an entry of their own from now on. Pushes nothing.
    void setDefaultPolicy(in PolicyEntry entry);

    void setStrictUidTracking(boolean enabled);

    int getListenerCount();

    // What the service answered and was told for `uid` so far.
    ActivityCounts getActivity(int uid);
}
