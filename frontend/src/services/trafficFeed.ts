// The main screen's live traffic totals: the core's controller streams, reconnected
// every 3000 ms so that a dropped stream comes back.
import { reactive } from 'vue'
import { setIntervalImmediately } from '../utils'

export const FEED_RECONNECT_MS = 3000

export interface StreamSet {
  connect(): void
  disconnect(): void
}
export interface StreamCallbacks {
  onConnections?: (data: any) => void // eslint-disable-line @typescript-eslint/no-explicit-any
  onTraffic?: (data: any) => void // eslint-disable-line @typescript-eslint/no-explicit-any
  onMemory?: (data: any) => void // eslint-disable-line @typescript-eslint/no-explicit-any
}
type Opener = (callbacks: StreamCallbacks) => StreamSet

const controller = import.meta.glob('../kernel/controller.ts', { eager: true }) as Record<string, { openControllerStreams?: Opener }>
let opener: Opener | undefined = Object.values(controller)[0]?.openControllerStreams

/** Tests put their own streams in place of the controller's. */
export function setStreamOpener(o: Opener | undefined): void {
  opener = o ?? Object.values(controller)[0]?.openControllerStreams
}

export function createTrafficFeed() {
  const traffic = reactive({ downloadTotal: 0, uploadTotal: 0, connections: [] as unknown[], up: 0, down: 0, memory: 0 })
  let timer: ReturnType<typeof setInterval> | undefined
  let streams: StreamSet | undefined

  function start(): void {
    if (timer !== undefined) return
    traffic.downloadTotal = 0
    traffic.uploadTotal = 0
    traffic.connections = []
    streams = opener?.({
      onConnections: (d) => {
        traffic.downloadTotal = Number(d?.downloadTotal ?? 0)
        traffic.uploadTotal = Number(d?.uploadTotal ?? 0)
        traffic.connections = d?.connections ?? []
      },
      onTraffic: (d) => {
        traffic.up = Number(d?.up ?? 0)
        traffic.down = Number(d?.down ?? 0)
      },
      onMemory: (d) => {
        traffic.memory = Number(d?.inuse ?? 0)
      },
    })
    timer = setIntervalImmediately(() => streams?.connect(), FEED_RECONNECT_MS)
  }

  function stop(): void {
    if (timer === undefined) return
    clearInterval(timer)
    timer = undefined
    streams?.disconnect()
    streams = undefined
  }

  return { traffic, start, stop, running: () => timer !== undefined }
}
