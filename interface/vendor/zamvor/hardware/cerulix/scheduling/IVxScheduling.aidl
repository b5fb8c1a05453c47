package vendor.zamvor.hardware.cerulix.scheduling;

import vendor.zamvor.hardware.cerulix.scheduling.IConfigChangeListener;
import vendor.zamvor.hardware.cerulix.scheduling.SchedulingConfig;
import vendor.zamvor.hardware.cerulix.scheduling.SchedulingDecision;

// The system NPU scheduling service, registered as "<descriptor>/default".
@VintfStability
interface IVxScheduling {
    // Whether `uid` may run an inference now, requested by `proxyUid`.
    SchedulingDecision getSchedulingDecision(int uid, int proxyUid, int priority, int reason);

    // type: 0 inference start, 1 inference end. extra: the reason at start,
    // the inference result at end. Oneway: callers never wait for the service.
    oneway void triggerInferenceCallback(int type, int uid, int priority, int effectivePriority, int extra);

    // Registers `listener` for `uids`; returns their current configurations.
    SchedulingConfig[] registerConfigListener(IConfigChangeListener listener, in int[] uids);

    void unregisterConfigListener(IConfigChangeListener listener);

    // One value per key, in key order; defaultValues has one entry per key.
    int[] getGlobalSchedulingProperties(in int[] keys, in int[] defaultValues);
}
