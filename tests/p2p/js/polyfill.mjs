// Node 20 lacks Promise.withResolvers, which the libp2p packages use.
if (typeof Promise.withResolvers !== 'function') {
  Promise.withResolvers = function withResolvers () {
    let resolve, reject
    const promise = new Promise((res, rej) => { resolve = res; reject = rej })
    return { promise, resolve, reject }
  }
}

// Node 20 has no WebSocket client of its own; the WebSocket transport dials with this one.
import { WebSocket as WsClient } from 'ws'
if (typeof globalThis.WebSocket !== 'function') globalThis.WebSocket = WsClient
