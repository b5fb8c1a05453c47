package vendor.zamvor.hardware.cerulix.scheduling;

import vendor.zamvor.hardware.cerulix.scheduling.SchedulingConfig;

// Implemented by clients; the service calls it when configurations of
// registered UIDs change. Oneway: the service never waits on a client.
@VintfStability
interface IConfigChangeListener {
    oneway void onConfigChanged(in SchedulingConfig[] configs);
}
