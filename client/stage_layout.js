// Where the stage puts its parts, in landscape and in portrait, and the
// settings it draws with.

// One row a stage. Boxes are [x, y, width, height]. A lane runs along x on the
// landscape stage and along y on the portrait one; `at` is its other
// coordinate, `line` where its path starts and ends, `packets` where packets do.
// `metricFontSize` is the size of the network metric labels: in portrait the
// lanes cross the graph, and the labels must fit between them and its edges.
const STAGES = {
  HORIZONTAL: { vertical: false, size: [710, 320], client: [60, 160], server: [650, 160], stats: [130, 10, 450, 40], graph: [130, 60, 450, 200],
    c2s: { at: 200, line: [100, 610], packets: [130, 580] }, s2c: { at: 120, line: [610, 100], packets: [580, 140] }, metricFontSize: 10 },
  VERTICAL: { vertical: true, size: [360, 380], client: [180, 80], server: [180, 330], stats: [30, 10, 300, 40], graph: [50, 150, 280, 120],
    c2s: { at: 140, line: [100, 310], packets: [150, 270] }, s2c: { at: 220, line: [310, 100], packets: [270, 150] }, metricFontSize: 8 },
};

function layoutOf({ vertical, size, client, server, stats, graph, c2s, s2c, metricFontSize }) {
  const onLane = (lane, along) => (vertical ? { x: lane.at, y: along } : { x: along, y: lane.at });
  const pathOf = (lane) => `M ${lane.line.map((along) => onLane(lane, along)).map(({ x, y }) => `${x} ${y}`).join(' L ')}`;
  const point = ([x, y]) => ({ x, y });
  const box = ([x, y, w, h]) => [{ x, y }, { w, h }];
  const [graphPos, graphSize] = box(graph);
  const [statsPos, statsSize] = box(stats);
  return {
    viewBox: `0 0 ${size[0]} ${size[1]}`,
    clientPos: point(client),
    serverPos: point(server),
    pathC2S: pathOf(c2s),
    pathS2C: pathOf(s2c),
    graphPos,
    graphSize,
    statsPos,
    statsSize,
    packetStartC2S: onLane(c2s, c2s.packets[0]),
    packetEndC2S: onLane(c2s, c2s.packets[1]),
    packetStartS2C: onLane(s2c, s2c.packets[0]),
    packetEndS2C: onLane(s2c, s2c.packets[1]),
    vertical,
    metricFontSize,
  };
}

export const LAYOUTS = { HORIZONTAL: layoutOf(STAGES.HORIZONTAL), VERTICAL: layoutOf(STAGES.VERTICAL) };

export const CONFIG = {
  packetSpeed: 2,
  graphUpdateInterval: 200,
  maxGraphPoints: 40,
  yScale: 1,
  smaWindowSize: 25,
};
