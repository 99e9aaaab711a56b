// A standard libp2p peer with Kademlia (under the zelk protocol name) and gossipsub, driven by
// the interop tests and benchmarks: JSON commands on stdin, JSON events on stdout.
//   node dht_pubsub_peer.mjs           one peer
//   node dht_pubsub_peer.mjs bench N   N server peers and one client peer in this process,
//                                      for the benchmark commands
import './polyfill.mjs'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { gossipsub } from '@libp2p/gossipsub'
import { multiaddr } from '@multiformats/multiaddr'
import readline from 'node:readline'

const KAD = '/zelk/kad/1.0.0'
const emit = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')
const enc = new TextEncoder()
const dec = new TextDecoder()

async function makeNode (clientMode = false) {
  return createLibp2p({
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    nodeInfo: { userAgent: 'js-interop/1.0' },
    services: {
      identify: identify(),
      ping: ping(),
      dht: kadDHT({
        protocol: KAD,
        clientMode,
        peerInfoMapper: passthroughMapper,
        // Keys of the form /zelk/...: any value is valid, the first record found wins.
        validators: { zelk: async () => {} },
        selectors: { zelk: () => 0 }
      }),
      // Every peer here shares 127.0.0.1: the score penalty for peers colocated on one
      // address would otherwise silence them.
      pubsub: gossipsub({
        emitSelf: false,
        fallbackToFloodsub: false,
        allowPublishToZeroTopicPeers: true,
        scoreParams: { IPColocationFactorWeight: 0 }
      })
    },
    connectionManager: { inboundConnectionThreshold: 1000, maxIncomingPendingConnections: 100 }
  })
}

async function kadPut (node, key, value) {
  for await (const ev of node.services.dht.put(enc.encode(key), value)) { void ev }
}

async function kadGet (node, key) {
  for await (const ev of node.services.dht.get(enc.encode(key))) {
    if (ev.name === 'VALUE') return ev.value
  }
  return null
}

const bench = process.argv[2] === 'bench'
const nodes = []
const count = bench ? Number(process.argv[3] || 20) : 1
for (let i = 0; i < count; i++) nodes.push(await makeNode())
const node = nodes[0]
// bench: the node that gets and publishes, a DHT client outside the network it queries
const outsider = bench ? await makeNode(true) : null
const arrivals = new Map() // bench: payload id -> receipt times (ms)

nodes.forEach((n, index) => {
  n.services.pubsub.addEventListener('message', (evt) => {
    const m = evt.detail
    if (bench) {
      const id = dec.decode(m.data)
      if (!arrivals.has(id)) arrivals.set(id, [])
      arrivals.get(id).push(performance.now())
      return
    }
    emit({
      event: 'message',
      topic: m.topic,
      data: dec.decode(m.data),
      from: m.type === 'signed' ? m.from.toString() : null
    })
  })
  if (!bench) {
    n.services.pubsub.addEventListener('subscription-change', (evt) => {
      for (const s of evt.detail.subscriptions) {
        emit({ event: 'peer-subscription', peer: evt.detail.peerId.toString(), topic: s.topic, subscribe: s.subscribe })
      }
    })
  }
})

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

async function benchNetwork (topic) {
  // A ring with chords: node i dials i+1 and i+5; the outsider dials nodes 0 and N/2.
  for (let i = 0; i < nodes.length; i++) {
    for (const step of [1, 5]) {
      const j = (i + step) % nodes.length
      if (j !== i) await nodes[i].dial(nodes[j].getMultiaddrs()[0])
    }
  }
  await outsider.dial(nodes[0].getMultiaddrs()[0])
  await outsider.dial(nodes[Math.floor(nodes.length / 2)].getMultiaddrs()[0])
  for (const n of nodes) n.services.pubsub.subscribe(topic)
  await sleep(6000) // routing tables fill and meshes form over a few heartbeats
}

async function benchKadGet (rounds) {
  const times = []
  for (let r = 0; r < rounds; r++) {
    const key = `/zelk/bench-${r}-${Math.random()}`
    await kadPut(nodes[r % nodes.length], key, enc.encode('value'))
    const started = performance.now()
    const v = await kadGet(outsider, key)
    times.push(performance.now() - started)
    if (v == null) throw new Error('bench get found nothing')
  }
  return times
}

async function benchGossip (topic, rounds) {
  const times = []
  for (let r = 0; r < rounds; r++) {
    const id = `m-${r}-${Math.random()}`
    const started = performance.now()
    await outsider.services.pubsub.publish(topic, enc.encode(id))
    const deadline = started + 5000
    while ((arrivals.get(id)?.length ?? 0) < nodes.length && performance.now() < deadline) await new Promise(setImmediate)
    const got = arrivals.get(id) ?? []
    if (got.length < nodes.length) throw new Error(`gossip reached ${got.length} of ${nodes.length}`)
    times.push(Math.max(...got) - started)
  }
  return times
}

const commands = readline.createInterface({ input: process.stdin })
commands.on('line', async (line) => {
  let cmd
  try {
    cmd = JSON.parse(line)
    if (cmd.cmd === 'dial') {
      const conn = await node.dial(multiaddr(cmd.addr))
      emit({ event: 'dialed', peer: conn.remotePeer.toString() })
    } else if (cmd.cmd === 'kad-put') {
      await kadPut(node, cmd.key, enc.encode(cmd.value))
      emit({ event: 'kad-put', ok: true })
    } else if (cmd.cmd === 'kad-get') {
      const v = await kadGet(node, cmd.key)
      emit({ event: 'kad-get', value: v == null ? null : dec.decode(v) })
    } else if (cmd.cmd === 'subscribe') {
      node.services.pubsub.subscribe(cmd.topic)
      emit({ event: 'subscribed', topic: cmd.topic })
    } else if (cmd.cmd === 'mesh') {
      emit({ event: 'mesh', peers: node.services.pubsub.getMeshPeers(cmd.topic).map(String), subscribers: node.services.pubsub.getSubscribers(cmd.topic).map(String) })
    } else if (cmd.cmd === 'publish') {
      const r = await node.services.pubsub.publish(cmd.topic, enc.encode(cmd.data))
      emit({ event: 'published', recipients: r.recipients.map(String) })
    } else if (cmd.cmd === 'bench-setup') {
      await benchNetwork(cmd.topic)
      emit({ event: 'bench-ready' })
    } else if (cmd.cmd === 'bench-kad-get') {
      emit({ event: 'bench-kad-get', ms: await benchKadGet(cmd.rounds) })
    } else if (cmd.cmd === 'bench-gossip') {
      emit({ event: 'bench-gossip', ms: await benchGossip(cmd.topic, cmd.rounds) })
    } else if (cmd.cmd === 'exit') {
      for (const n of nodes) await n.stop()
      if (outsider) await outsider.stop()
      emit({ event: 'stopped' })
      process.exit(0)
    }
  } catch (err) {
    emit({ event: 'error', cmd: cmd ? cmd.cmd : line, message: String(err && err.stack || err) })
  }
})
commands.on('close', async () => {
  for (const n of nodes) await n.stop()
  if (outsider) await outsider.stop()
  process.exit(0)
})

emit({ event: 'ready', peer: node.peerId.toString(), addrs: node.getMultiaddrs().map(String) })
