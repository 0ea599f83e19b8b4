// A LAN that drops every UDP datagram to the server: the test must fail in
// the open instead of measuring over some other transport.
import assert from 'node:assert/strict';
import { before, test } from 'node:test';

import { describeInEachEngine } from './support/browser.mjs';
import { lanUnavailable, onLan } from './support/lan.mjs';
import { openTestPage } from './support/test_page.mjs';

const skip = await lanUnavailable({ nftables: true });

const BLOCK_UDP = `table ip tessaly_block
delete table ip tessaly_block
table ip tessaly_block {
  chain input {
    type filter hook input priority 0; policy accept;
    meta l4proto udp counter drop
  }
}
`;

describeInEachEngine('a server host whose UDP is blocked', { skip }, (engine) => {
  const hosts = onLan(engine);
  before(() => hosts.lan.exec(hosts.lan.serverNs, ['nft', '-f', '-'], BLOCK_UDP));

  test('a QUICK test ends in "Connection Failed" and shows no loss figures', async (t) => {
    const { page, events, errors, close } = await openTestPage(hosts.browser, hosts.server.url);
    await page.click('#btn-settings');
    await page.click('.preset-btn[data-preset="quick"]');
    await page.click('#start-test-from-modal');
    const { message } = await events.waitFor('test:error', 60000);
    t.diagnostic(`the test failed ${events.between('test:started', 'test:error')} ms after it started`);

    assert.equal(message, 'Connection failed');
    const modal = page.locator('#error-detail-modal');
    assert.equal(await modal.locator('h2').textContent(), 'Connection Failed');
    assert.deepEqual(events.of('test:completed'), [], 'no result was reported');
    assert.deepEqual(events.of('loss-tracking:ready'), []);
    assert.deepEqual([await page.locator('#svg-stat-sent').textContent(), await page.locator('#svg-stat-lost').textContent()],
      ['0', '0']);
    await close();
    assert.deepEqual(errors, []);

    // The offer itself came through over TCP; what was dropped were the ICE checks.
    assert.ok(hosts.server.lines.some((line) => line.includes('Successfully created answer for')));
  });
});
