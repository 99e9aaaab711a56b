// A standard libp2p peer driven by the interop tests: JSON commands on stdin, JSON events on
// stdout, one per line.
import './polyfill.mjs'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { multiaddr } from '@multiformats/multiaddr'
import { webSockets } from '@libp2p/websockets'
import { circuitRelayServer, circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { dcutr } from '@libp2p/dcutr'
import readline from 'node:readline'

const ECHO = '/zelk/echo-stream/1.0.0'
const emit = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')

const node = await createLibp2p({
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0', '/ip4/127.0.0.1/tcp/0/ws'] },
  transports: [tcp(), webSockets(), circuitRelayTransport()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  nodeInfo: { userAgent: 'js-interop/1.0' },
  services: {
    identify: identify(),
    ping: ping(),
    relay: circuitRelayServer({ reservations: { maxReservations: 64 } }),
    dcutr: dcutr()
  },
  connectionManager: { inboundConnectionThreshold: 1000, maxIncomingPendingConnections: 100 }
})

const bytesOf = (chunk) => chunk.subarray ? chunk.subarray() : chunk

await node.handle(ECHO, async (stream) => {
  try {
    for await (const chunk of stream) {
      if (!stream.send(bytesOf(chunk))) await stream.onDrain()
    }
    await stream.close()
  } catch (err) {
    emit({ event: 'error', cmd: 'echo-handler', message: String(err) })
  }
})

node.addEventListener('peer:identify', (evt) => {
  const d = evt.detail
  emit({
    event: 'identify',
    peer: d.peerId.toString(),
    agentVersion: d.agentVersion,
    protocolVersion: d.protocolVersion,
    protocols: d.protocols,
    listenAddrs: d.listenAddrs.map(String),
    observedAddr: d.observedAddr ? d.observedAddr.toString() : null
  })
})

// lazy: the proposal goes out with the first data, without waiting for the listener's answer.
async function echo (addr, protocol, size, lazy) {
  const options = lazy ? { negotiateFully: false } : {}
  const stream = await node.dialProtocol(multiaddr(addr), protocol, options)
  const payload = new Uint8Array(size)
  for (let i = 0; i < size; i++) payload[i] = (i * 7 + (i >> 10)) & 0xff
  const started = Date.now()
  const reading = (async () => {
    const parts = []
    let n = 0
    for await (const chunk of stream) {
      const b = bytesOf(chunk)
      parts.push(b)
      n += b.length
    }
    const all = new Uint8Array(n)
    let at = 0
    for (const p of parts) { all.set(p, at); at += p.length }
    return all
  })()
  for (let at = 0; at < size; at += 65536) {
    if (!stream.send(payload.subarray(at, Math.min(size, at + 65536)))) await stream.onDrain()
  }
  await stream.close()
  const back = await reading
  const same = back.length === size && back.every((v, i) => v === payload[i])
  return { ok: same, bytes: back.length, ms: Date.now() - started }
}

const commands = readline.createInterface({ input: process.stdin })
commands.on('line', async (line) => {
  let cmd
  try {
    cmd = JSON.parse(line)
    if (cmd.cmd === 'dial') {
      const conn = await node.dial(multiaddr(cmd.addr))
      emit({ event: 'dialed', peer: conn.remotePeer.toString() })
    } else if (cmd.cmd === 'ping') {
      const rtt = await node.services.ping.ping(multiaddr(cmd.addr))
      emit({ event: 'ping', rtt })
    } else if (cmd.cmd === 'echo') {
      emit({ event: 'echo', ...(await echo(cmd.addr, cmd.protocol, cmd.size, cmd.lazy === true)) })
    } else if (cmd.cmd === 'protocols') {
      emit({ event: 'protocols', protocols: node.getProtocols() })
    } else if (cmd.cmd === 'exit') {
      await node.stop()
      emit({ event: 'stopped' })
      process.exit(0)
    }
  } catch (err) {
    emit({ event: 'error', cmd: cmd ? cmd.cmd : line, message: String(err && err.stack || err) })
  }
})
commands.on('close', async () => { await node.stop(); process.exit(0) })

emit({ event: 'ready', peer: node.peerId.toString(), addrs: node.getMultiaddrs().map(String) })
