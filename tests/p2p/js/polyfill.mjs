// Node 20 lacks Promise.withResolvers, which the libp2p packages use.
if (typeof Promise.withResolvers !== 'function') {
  Promise.withResolvers = function withResolvers () {
    let resolve, reject
    const promise = new Promise((res, rej) => { resolve = res; reject = rej })
    return { promise, resolve, reject }
  }
}

// Node 20 has no WebSocket client of its own; the WebSocket transport dials with this one.
// Unlike a browser's, it can deliver a message in the same tick as 'open', before the
// transport has added its 'message' listener (after awaiting 'open'): a listener that sends
// first (the multistream-select header) would lose its first message. Messages that arrive
// before the first 'message' listener are kept and handed to it.
import { WebSocket as WsClient } from 'ws'
class BufferingWebSocket extends WsClient {
  constructor (...args) {
    super(...args)
    this.early = []
    this.keepEarly = (evt) => { this.early.push(evt) }
    super.addEventListener('message', this.keepEarly)
  }

  addEventListener (type, listener, options) {
    super.addEventListener(type, listener, options)
    if (type !== 'message' || this.early == null || listener === this.keepEarly) return
    super.removeEventListener('message', this.keepEarly)
    const early = this.early
    this.early = null
    for (const evt of early) listener.call(this, evt)
  }
}
if (typeof globalThis.WebSocket !== 'function') globalThis.WebSocket = BufferingWebSocket
