// A CPU group of its own for one browser and everything it starts, so that
// the whole browser can be slowed the way an old device is slow (the kernel's
// CFS quota: `rate` times slower means 1/rate of one CPU).
import { access, mkdir, rmdir, writeFile } from 'node:fs/promises';
import { constants } from 'node:fs';

const CPU_CONTROLLER = '/sys/fs/cgroup/cpu';
const PERIOD_US = 100000;

// Why browsers cannot be slowed this way here, or false when they can.
export async function cpuShareUnavailable() {
  try {
    await access(`${CPU_CONTROLLER}/cgroup.procs`, constants.W_OK);
    return false;
  } catch {
    return `no writable cgroup cpu controller at ${CPU_CONTROLLER}`;
  }
}

export async function createCpuShare(name) {
  const dir = `${CPU_CONTROLLER}/${name}`;
  await mkdir(dir);
  await writeFile(`${dir}/cpu.cfs_period_us`, String(PERIOD_US));
  return {
    // A process that writes its id here joins the group, its children with it.
    procsFile: `${dir}/cgroup.procs`,
    slowBy: (rate) => writeFile(`${dir}/cpu.cfs_quota_us`, String(rate > 1 ? Math.round(PERIOD_US / rate) : -1)),
    // Only an empty group can go; a browser's last processes may take a moment to end.
    async remove() {
      for (let attempt = 0; attempt < 50; attempt += 1) {
        try {
          await rmdir(dir);
          return;
        } catch (error) {
          if (error.code !== 'EBUSY') throw error;
          await new Promise((resolve) => { setTimeout(resolve, 100); });
        }
      }
    },
  };
}
