// Events both ways, as the bridge delivers them.
export { EventsEmit, EventsOff, EventsOn, EventsOnce, EventsOnMultiple, type EventCallback } from '../bridge'
